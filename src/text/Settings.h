// The settings the rest of the program asks for: each accessor reads its switch
// and value through the configuration store (keys in ConfigKeys.h).
#pragma once

#include <cstdint>
#include <string>

namespace kx {

// Accessors of the settings (see ConfigKeys.h for the keys). Each returns the
// switch state and fills the value.
bool FirstWebAddress(std::string& address);
bool SecondWebAddress(std::string& address);
bool CompanionProgramName(std::string& name);
bool ReminderDays(uint32_t& days);
bool InitialPage(int32_t& page);
int32_t StartMode();
int32_t KeyboardOption();
int32_t DeviceInfoMode();
void PinLengthLimits(uint32_t& minimum, uint32_t& maximum);
std::string ProviderName();
bool FeatureSwitch(uint32_t key);

} // namespace kx
