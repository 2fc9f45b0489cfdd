// Language choice from the locale variables.
#include "text/LanguageChoice.h"
#include "text/TextLookup.h"

#include <gtest/gtest.h>

namespace {

// Empty strings in env stand for unset variables.
struct ChoiceCase {
    const char* what;
    kx::LocaleEnvironment env; // LC_ALL, LANG, LANGUAGE, LC_MESSAGES
    uint16_t expected;
};

// LC_ALL takes LANG's place when set. The first non-empty LANGUAGE entry wins over LC_MESSAGES,
// even when that entry has no table. In these rows LANGUAGE and LC_MESSAGES change the result only
// on an English or Chinese system. A Korean, French or POSIX system stays at 1033 whatever they
// say. Codeset, modifier and letter case in the name are ignored.
const ChoiceCase kChoices[] = {
    {"nothing set", {"", "", "", ""}, 1033},
    {"C locale", {"", "C", "", ""}, 1033},
    {"POSIX with Korean messages", {"", "POSIX", "", "ko_KR.UTF-8"}, 1033},
    {"English system", {"", "en_US.UTF-8", "", ""}, 1033},
    {"British English system", {"", "en_GB.UTF-8", "", ""}, 1033},
    {"Chinese system", {"", "zh_CN.UTF-8", "", ""}, 2052},
    {"Korean system is forced to English", {"", "ko_KR.UTF-8", "", ""}, 1033},
    {"Korean system, Chinese LANGUAGE: still English", {"", "ko_KR.UTF-8", "zh_CN", ""}, 1033},
    {"French system", {"", "fr_FR.UTF-8", "", "zh_CN.UTF-8"}, 1033},
    {"Chinese system, Korean LANGUAGE", {"", "zh_CN.UTF-8", "ko", ""}, 1042},
    {"English system, Korean messages", {"", "en_US.UTF-8", "", "ko_KR.UTF-8"}, 1042},
    {"English system, Chinese messages", {"", "en_US.UTF-8", "", "zh_CN.GB2312"}, 2052},
    {"LANGUAGE before LC_MESSAGES", {"", "en_US.UTF-8", "ko_KR:en_US", "zh_CN.UTF-8"}, 1042},
    {"first LANGUAGE entry only", {"", "zh_CN.UTF-8", "fr_FR:ko_KR", ""}, 1033},
    {"empty LANGUAGE entries skipped", {"", "zh_CN.UTF-8", ":ko_KR", ""}, 1042},
    {"LC_ALL before LANG", {"ko_KR.UTF-8", "zh_CN.UTF-8", "", ""}, 1033},
    {"LC_ALL Chinese over Korean LANG", {"zh_CN.UTF-8", "ko_KR.UTF-8", "", ""}, 2052},
    {"UI language without table", {"", "en_US.UTF-8", "de_DE", ""}, 1033},
    {"traditional Chinese has no table", {"", "zh_TW.UTF-8", "", ""}, 1033},
    {"Chinese system, traditional UI", {"", "zh_CN.UTF-8", "zh_TW", ""}, 1033},
    {"modifier and case", {"", "ZH_cn.utf8@stroke", "", ""}, 2052},
    {"bare language names", {"", "zh", "ko", ""}, 1042},
};

TEST(LanguageChoice, TableOfSettings) {
    for (const ChoiceCase& c : kChoices)
        EXPECT_EQ(kx::ChooseUiLanguage(c.env), c.expected) << c.what;
}

// A single name maps to 1033 for any en form and to 1042 for any ko form, with or without a
// codeset. zh_CN and zh_SG map to 2052. Other Chinese regions, C, C.UTF-8, the empty name, full
// words and three-letter codes give 0.
TEST(LanguageChoice, LocaleNames) {
    const std::pair<const char*, uint16_t> names[] = {
        {"en_US", 1033}, {"en", 1033},      {"ko_KR.eucKR", 1042},
        {"ko", 1042},    {"zh_CN", 2052},   {"zh_SG", 2052},
        {"zh_HK", 0},    {"zh_Hant_TW", 0}, {"C", 0},
        {"C.UTF-8", 0},  {"", 0},           {"english", 0},
        {"kor", 0},
    };
    for (const auto& [name, id] : names)
        EXPECT_EQ(kx::LanguageIdFromLocale(name), id) << name;
}

// setenv and unsetenv change the real process environment and are not undone, so later tests in
// the same process see these values. An empty LC_ALL and an unset LC_MESSAGES both read back as
// "".
TEST(LanguageChoice, FromProcessReadsTheVariables) {
    setenv("LC_ALL", "", 1);
    setenv("LANG", "zh_CN.UTF-8", 1);
    setenv("LANGUAGE", "ko_KR", 1);
    unsetenv("LC_MESSAGES");
    const kx::LocaleEnvironment env = kx::LocaleEnvironment::fromProcess();
    EXPECT_EQ(env.lang, "zh_CN.UTF-8");
    EXPECT_EQ(env.language, "ko_KR");
    EXPECT_EQ(env.lcMessages, "");
    EXPECT_EQ(kx::ChooseUiLanguage(env), kx::LangKorean);
}

} // namespace
