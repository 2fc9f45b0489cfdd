// Keys of the configuration store, named once for the whole program.
#pragma once

#include <cstdint>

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

} // namespace kx
