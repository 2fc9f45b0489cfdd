// The configuration store: one process-wide object through which texts and
// settings are fetched by numeric key with a default. It holds no values of
// its own, so every lookup answers with the caller's default and every
// feature switch is off.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kx {

class ConfigStore {
public:
    // The process-wide store, created on first use by any thread.
    static ConfigStore& instance();

    int32_t lookupInteger(uint32_t key, int32_t defaultValue) const;
    std::string lookupText(uint32_t key, const std::string& defaultValue) const;
    // integer lookup(key, 0), low bit.
    bool isSwitchOn(uint32_t key) const;

    // Test seam: give `key` a value so the dormant paths can be exercised.
    // Used by the tests (tests/support); the program itself never sets values.
    void setTestValue(uint32_t key, std::optional<int32_t> integer,
                      std::optional<std::string> text);
    void clearTestValue(uint32_t key);
    // Whether `key` has a test value; fills both parts.
    bool testValue(uint32_t key, std::optional<int32_t>& integer,
                   std::optional<std::string>& text) const;

private:
    ConfigStore() = default;

    struct TestValue {
        std::optional<int32_t> integer;
        std::optional<std::string> text;
    };

    mutable std::mutex m_mutex;
    std::map<uint32_t, TestValue> m_testValues;
};

} // namespace kx
