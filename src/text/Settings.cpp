// The setting accessors.
#include "text/Settings.h"

#include "text/ConfigKeys.h"
#include "text/ConfigStore.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "text/WebAddressRule.h"

namespace kx {

namespace {

ConfigStore& store() {
    return ConfigStore::instance();
}

} // namespace

bool FirstWebAddress(std::string& address) {
    // With the switch off the output is cleared and the text is never looked up, so a value left
    // from an earlier call does not come through.
    if (!store().isSwitchOn(keys::FirstWebSwitch)) {
        address.clear();
        return false;
    }
    address = ApplyWebAddressRule(LookupText(textid::FirstWebAddress, keys::FirstWebAddress));
    return true;
}

bool SecondWebAddress(std::string& address) {
    // Unlike FirstWebAddress, the address is filled whatever the switch says; only the return
    // value tells whether it is on.
    address = ApplyWebAddressRule(LookupText(textid::SecondWebAddress, keys::SecondWebAddress));
    return store().isSwitchOn(keys::SecondWebSwitch);
}

bool CompanionProgramName(std::string& name) {
    if (!store().isSwitchOn(keys::CompanionSwitch)) {
        name.clear();
        return false;
    }
    name = LookupText(textid::CompanionProgram, keys::CompanionName);
    return true;
}

bool ReminderDays(uint32_t& days) {
    if (!store().isSwitchOn(keys::ReminderSwitch)) {
        days = 0;
        return false;
    }
    // The text goes through LeadingDecimal, so "30 days" gives 30 and a text without leading
    // digits gives 0.
    days = LeadingDecimal(LookupText(textid::ReminderDays, keys::ReminderDays));
    return true;
}

bool InitialPage(int32_t& page) {
    if (!store().isSwitchOn(keys::InitialPageSwitch)) {
        page = 0;
        return false;
    }
    // 1 is used only when the store has no value for the key.
    page = store().lookupInteger(keys::InitialPage, 1);
    return true;
}

int32_t StartMode() {
    if (store().isSwitchOn(keys::StartModeSwitch))
        return store().lookupInteger(keys::StartMode, 0);
    // With the switch off the mode is 1, not the store's default of 0.
    return 1;
}

int32_t KeyboardOption() {
    // Gives 1 only when the switch is on and the value is 1 or absent (default 1); any other value
    // gives 0.
    return store().isSwitchOn(keys::KeyboardSwitch) &&
                   store().lookupInteger(keys::KeyboardValue, 1) == 1
               ? 1
               : 0;
}

int32_t DeviceInfoMode() {
    // No switch guards this value; 256 applies only when the key is absent.
    return store().lookupInteger(keys::DeviceInfoMode, 256);
}

void PinLengthLimits(uint32_t& minimum, uint32_t& maximum) {
    // Each limit is a table text read as a decimal, overridable by its key; nothing here orders
    // the two, so a minimum above the maximum is passed on as it is.
    minimum = LookupNumber(textid::PinMinimum, keys::PinMinimum);
    maximum = LookupNumber(textid::PinMaximum, keys::PinMaximum);
}

std::string ProviderName() {
    return LookupText(textid::ProviderName, keys::ProviderName);
}

bool FeatureSwitch(uint32_t key) {
    return store().isSwitchOn(key);
}

} // namespace kx
