// Lookups through the configuration store and the setting accessors.
#include "text/Settings.h"
#include "support/ScopedConfigValue.h"
#include "support/ScopedTextOverride.h"
#include "text/ConfigKeys.h"
#include "text/ConfigStore.h"
#include "text/TextLookup.h"
#include "text/WebAddressRule.h"

#include <gtest/gtest.h>

namespace {

// With no test values set, every key, including 0 and 0xFFFFFFFF, answers with the caller's
// default, and no switch is on. instance() returns the same object each time.
TEST(Settings, StoreAnswersWithTheDefault) {
    const kx::ConfigStore& store = kx::ConfigStore::instance();
    for (uint32_t key : {0u, 20010000u, 20010021u, 40030001u, 10010019u, 0xFFFFFFFFu}) {
        EXPECT_EQ(store.lookupInteger(key, 7), 7) << key;
        EXPECT_EQ(store.lookupInteger(key, -1), -1) << key;
        EXPECT_EQ(store.lookupText(key, "default"), "default") << key;
        EXPECT_FALSE(store.isSwitchOn(key)) << key;
    }
    EXPECT_EQ(&kx::ConfigStore::instance(), &store);
}

TEST(Settings, AccessorDefaults) {
    std::string text = "stale";
    EXPECT_FALSE(kx::FirstWebAddress(text));
    EXPECT_EQ(text, "");

    text = "stale";
    EXPECT_FALSE(kx::SecondWebAddress(text));
    EXPECT_EQ(text, "http://" + kx::LoadText(104, kx::LangEnglish));
    EXPECT_EQ(text.rfind("http://www.", 0), 0u);

    text = "stale";
    EXPECT_FALSE(kx::CompanionProgramName(text));
    EXPECT_EQ(text, "");

    uint32_t days = 5;
    EXPECT_FALSE(kx::ReminderDays(days));
    EXPECT_EQ(days, 0u);

    int32_t page = 5;
    EXPECT_FALSE(kx::InitialPage(page));
    EXPECT_EQ(page, 0);

    EXPECT_EQ(kx::StartMode(), 1);
    EXPECT_EQ(kx::KeyboardOption(), 0);
    EXPECT_EQ(kx::DeviceInfoMode(), 256);
    // ProviderName equals text 102 in the current language.
    EXPECT_EQ(kx::ProviderName(), kx::LoadText(102));
    for (uint32_t key = 20010000; key <= 20010021; ++key)
        EXPECT_FALSE(kx::FeatureSwitch(key)) << key;
}

TEST(Settings, ProviderNameFollowsTheLanguage) {
    const uint16_t saved = kx::UiLanguage();
    // The language is saved and restored around these checks, because it is process-wide state.
    kx::SetUiLanguage(kx::LangChinese);
    EXPECT_EQ(kx::ProviderName(), "Corvan Cryptographic Service Provider 20203");
    kx::SetUiLanguage(kx::LangKorean);
    EXPECT_EQ(kx::ProviderName(), "Marlo Cryptographic Service Provider");
    kx::SetUiLanguage(saved);
}

// The paths behind the switches, reached through test values in the store.
TEST(Settings, AccessorsWithSwitchesOn) {
    namespace k = kx::keys;
    std::string text;
    {
        kxtest::ScopedConfigValue on(k::FirstWebSwitch, 1);
        EXPECT_TRUE(kx::FirstWebAddress(text));
        EXPECT_EQ(text, kx::LoadText(103)); // already begins with https
        kxtest::ScopedConfigValue address(k::FirstWebAddress, std::string("example.org/x"));
        EXPECT_TRUE(kx::FirstWebAddress(text));
        EXPECT_EQ(text, "http://example.org/x");
    }
    {
        // Only the low bit of the switch value counts, so 2 reads as off and 3 as on.
        kxtest::ScopedConfigValue even(k::FirstWebSwitch, 2); // low bit only
        EXPECT_FALSE(kx::FirstWebAddress(text));
    }
    {
        kxtest::ScopedConfigValue on(k::SecondWebSwitch, 3);
        EXPECT_TRUE(kx::SecondWebAddress(text));
    }
    {
        kxtest::ScopedConfigValue on(k::CompanionSwitch, 1);
        EXPECT_TRUE(kx::CompanionProgramName(text));
        EXPECT_EQ(text, kx::LoadText(106));
    }
    {
        // With no value configured the reminder defaults to 30 days. A value of "12 days" yields
        // 12 through leading-digit parsing.
        kxtest::ScopedConfigValue on(k::ReminderSwitch, 1);
        uint32_t days = 0;
        EXPECT_TRUE(kx::ReminderDays(days));
        EXPECT_EQ(days, 30u);
        kxtest::ScopedConfigValue junk(k::ReminderDays, std::string("12 days"));
        EXPECT_TRUE(kx::ReminderDays(days));
        EXPECT_EQ(days, 12u);
    }
    {
        kxtest::ScopedConfigValue on(k::InitialPageSwitch, 1);
        int32_t page = 0;
        EXPECT_TRUE(kx::InitialPage(page));
        EXPECT_EQ(page, 1);
    }
    {
        kxtest::ScopedConfigValue on(k::StartModeSwitch, 1);
        EXPECT_EQ(kx::StartMode(), 0);
    }
    {
        // The switch alone gives 1, and a KeyboardValue of 2 brings it back to 0.
        kxtest::ScopedConfigValue on(k::KeyboardSwitch, 1);
        EXPECT_EQ(kx::KeyboardOption(), 1);
        kxtest::ScopedConfigValue two(k::KeyboardValue, 2);
        EXPECT_EQ(kx::KeyboardOption(), 0);
    }
    // Every scope has closed, so the reminder switch reads off again: each ScopedConfigValue
    // removes its value on destruction.
    EXPECT_FALSE(kx::FeatureSwitch(k::ReminderSwitch));
}

// Each ScopedConfigValue restores what it replaced. Inside, the switch is 0 and StartMode is 1.
// After the inner scope the outer 1 applies and StartMode is 0. After both, the default gives 1.
TEST(Settings, ScopedValuesNest) {
    {
        kxtest::ScopedConfigValue outer(kx::keys::StartModeSwitch, 1);
        {
            kxtest::ScopedConfigValue inner(kx::keys::StartModeSwitch, 0);
            EXPECT_EQ(kx::StartMode(), 1);
        }
        EXPECT_EQ(kx::StartMode(), 0);
    }
    EXPECT_EQ(kx::StartMode(), 1);
}

// LookupText first checks config key 10010000 plus the id (10019 becomes 10010019), then falls
// back to the table. With a second argument of 1, the table text comes back despite the override.
// An id absent from the table gives "".
TEST(Settings, TextLookupUsesTheOverrideKey) {
    EXPECT_EQ(kx::LookupText(10019), kx::LoadText(10019));
    kxtest::ScopedConfigValue title(10010019, std::string("Other title"));
    EXPECT_EQ(kx::LookupText(10019), "Other title");
    EXPECT_EQ(kx::LookupText(10019, 1), kx::LoadText(10019));
    EXPECT_EQ(kx::LookupText(16011), "");
}

struct NumberCase {
    const char* text;
    uint32_t value;
};

// LeadingDecimal skips leading blanks and one '+', then reads digits until the first non-digit. It
// gives 0 when no digits come or a '-' leads, and saturates at 4294967295. LookupNumber with no
// config value parses the text entry, so it must give the same numbers.
TEST(Settings, NumberLookupReadsLeadingDigits) {
    const NumberCase cases[] = {
        {"16", 16},
        {"2", 2},
        {"", 0},
        {"abc", 0},
        {"12abc", 12},
        {"007", 7},
        {" 42", 42},
        {"+5", 5},
        {"-5", 0},
        {"1 2", 1},
        {"4294967295", 4294967295u},
        {"99999999999", 4294967295u},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(kx::LeadingDecimal(c.text), c.value) << "'" << c.text << "'";
        kxtest::ScopedTextOverride entry(40004, std::string(c.text));
        EXPECT_EQ(kx::LookupNumber(40004, kx::keys::PinMaximum), c.value) << "'" << c.text << "'";
    }
    // Key 10000200 holds no test value, so text 200 is parsed, giving 10.
    EXPECT_EQ(kx::LookupNumber(200, 10000200), 10u);
    EXPECT_EQ(kx::LookupNumber(16011, 10016011), 0u); // absent entry
}

TEST(Settings, WebAddressRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://x", "https://x"},
        {"http://x", "http://x"},
        {"httpx", "httpx"}, // begins with "http", as the rule reads
        {"www.x", "http://www.x"},
        {"a http b", "http://a http b"},
        {" http://x", "http:// http://x"},
        {"HTTPS://x", "http://HTTPS://x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(kx::ApplyWebAddressRule(in), out) << "'" << in << "'";
}

} // namespace
