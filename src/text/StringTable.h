// The string tables of the three languages, read from the resources compiled
// into the program, and the per-process overrides tests put over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx {

class StringTable {
public:
    // The entry `id` of the table of `language`; nothing when that table has no
    // such entry or the language has no table.
    static std::optional<std::string> find(uint32_t id, uint16_t language);

    // Whether the program carries a table for `language` (1033, 1042, 2052).
    static bool hasLanguage(uint16_t language);

    // Every id of one table, ascending (empty for a language without a table).
    static std::vector<uint32_t> ids(uint16_t language);

    // Test seam: replace entry `id` of `language` (0 = every language) with
    // `text`, or make it absent with std::nullopt. Used through
    // ScopedTextOverride; the program itself never overrides.
    static void setOverride(uint32_t id, uint16_t language, std::optional<std::string> text);
    static void clearOverride(uint32_t id, uint16_t language);
    // Whether an override is set for exactly (`id`, `language`); fills `text`.
    static bool currentOverride(uint32_t id, uint16_t language, std::optional<std::string>& text);
};

} // namespace kx
