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

// Keys of the settings (text override keys are 10000000 + text id).
namespace keys {
constexpr uint32_t TextOverrideBase = 10000000;
constexpr uint32_t FirstWebSwitch = 20010000;
constexpr uint32_t FirstWebAddress = 20010001;
constexpr uint32_t SecondWebSwitch = 20010002;
constexpr uint32_t SecondWebAddress = 20010003;
constexpr uint32_t ReminderSwitch = 20010004;
constexpr uint32_t ReminderDays = 20010005;
constexpr uint32_t CompanionSwitch = 20010008;
constexpr uint32_t CompanionName = 20010009;
constexpr uint32_t InitialPageSwitch = 20010012;
constexpr uint32_t InitialPage = 20010013;
constexpr uint32_t StartModeSwitch = 20010016;
constexpr uint32_t StartMode = 20010017;
constexpr uint32_t KeyboardSwitch = 20010020;
constexpr uint32_t KeyboardValue = 20010021;
constexpr uint32_t ProviderName = 40030001;
constexpr uint32_t DeviceInfoMode = 40040003;
constexpr uint32_t PinMaximum = 40040004;
constexpr uint32_t PinMinimum = 40040005;
} // namespace keys

class ConfigStore {
public:
    // The process-wide store, created on first use by any thread.
    static ConfigStore& instance();

    int32_t lookupInteger(uint32_t key, int32_t defaultValue) const;
    std::string lookupText(uint32_t key, const std::string& defaultValue) const;
    // integer lookup(key, 0), low bit.
    bool isSwitchOn(uint32_t key) const;

    // Test seam: give `key` a value so the dormant paths can be exercised.
    // Used through ScopedConfigValue; the program itself never sets values.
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
