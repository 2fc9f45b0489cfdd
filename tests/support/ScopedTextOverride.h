// Replaces one string-table entry for the lifetime of the object
// (for example an empty build code or an empty minimum PIN length) and puts
// the previous state back afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kxtest {

class ScopedTextOverride {
public:
    // `language` 0 covers every table; std::nullopt makes the entry absent.
    ScopedTextOverride(uint32_t id, std::optional<std::string> text, uint16_t language = 0);
    ~ScopedTextOverride();
    ScopedTextOverride(const ScopedTextOverride&) = delete;
    ScopedTextOverride& operator=(const ScopedTextOverride&) = delete;

private:
    uint32_t m_id;
    uint16_t m_language;
    bool m_hadPrevious;
    std::optional<std::string> m_previous;
};

} // namespace kxtest
