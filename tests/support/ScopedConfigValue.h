// Gives one configuration key a value for the lifetime of the
// object, so that the paths behind switches that are off in the program can
// be exercised; the previous state comes back afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kxtest {

class ScopedConfigValue {
public:
    ScopedConfigValue(uint32_t key, int32_t integer);
    ScopedConfigValue(uint32_t key, const std::string& text);
    ~ScopedConfigValue();
    ScopedConfigValue(const ScopedConfigValue&) = delete;
    ScopedConfigValue& operator=(const ScopedConfigValue&) = delete;

private:
    void install(std::optional<int32_t> integer, std::optional<std::string> text);

    uint32_t m_key;
    bool m_hadPrevious = false;
    std::optional<int32_t> m_previousInteger;
    std::optional<std::string> m_previousText;
};

} // namespace kxtest
