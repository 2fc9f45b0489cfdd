// Choosing the user-interface language from the locale variables of the
// environment, as one pure function so that start-up and the tests share it.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

// The locale variables that take part in the choice. Empty means unset.
struct LocaleEnvironment {
    std::string lcAll;      // LC_ALL
    std::string lang;       // LANG
    std::string language;   // LANGUAGE (colon-separated priority list)
    std::string lcMessages; // LC_MESSAGES

    // The variables of the running process.
    static LocaleEnvironment fromProcess();
};

// The language id of one locale name ("ko_KR.UTF-8", "zh_CN", "en"): 1033,
// 1042 or 2052 for the languages the program has tables for, 0 for any other
// (C, POSIX, fr_FR, traditional Chinese, empty).
uint16_t LanguageIdFromLocale(const std::string& locale);

// The system language: LC_ALL, else LANG.
uint16_t SystemLanguageId(const LocaleEnvironment& env);

// The user's interface language: the first entry of LANGUAGE, else
// LC_MESSAGES, else the system language's locale.
uint16_t UserInterfaceLanguageId(const LocaleEnvironment& env);

// The language the string tables are read in: English unless the system
// language is English or simplified Chinese, in which case the user's
// interface language decides (English when it has no table).
uint16_t ChooseUiLanguage(const LocaleEnvironment& env);

} // namespace kx
