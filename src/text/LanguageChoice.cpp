// Language choice from the locale variables.
#include "text/LanguageChoice.h"

#include "text/TextLookup.h"

#include <cctype>
#include <cstdlib>

namespace kx {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one set to the empty string both come back empty, and callers treat
    // them alike.
    return value ? std::string(value) : std::string();
}

std::string lowerAscii(std::string text) {
    // The cast to unsigned char keeps bytes above 127 valid for tolower.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The first non-empty entry of a colon-separated list such as LANGUAGE.
std::string firstListEntry(const std::string& list) {
    size_t begin = 0;
    // For "::de:fr" the empty entries before index 2 are skipped and "de" is returned; the <= lets
    // the last entry end at the string's end, and "" yields empty.
    while (begin <= list.size()) {
        size_t end = list.find(':', begin);
        if (end == std::string::npos)
            end = list.size();
        if (end > begin)
            return list.substr(begin, end - begin);
        begin = end + 1;
    }
    return {};
}

const std::string& systemLocale(const LocaleEnvironment& env) {
    // LC_ALL, when set, wins over LANG; LC_MESSAGES plays no part in the system locale.
    return env.lcAll.empty() ? env.lang : env.lcAll;
}

} // namespace

LocaleEnvironment LocaleEnvironment::fromProcess() {
    LocaleEnvironment env;
    env.lcAll = variable("LC_ALL");
    env.lang = variable("LANG");
    env.language = variable("LANGUAGE");
    env.lcMessages = variable("LC_MESSAGES");
    return env;
}

uint16_t LanguageIdFromLocale(const std::string& locale) {
    // "ll_TT.codeset@modifier": the language, then the territory or script.
    const std::string name = lowerAscii(locale.substr(0, locale.find_first_of(".@")));
    const std::string language = name.substr(0, name.find_first_of("_-"));
    const std::string region =
        name.size() > language.size() ? name.substr(language.size() + 1) : std::string();
    if (language == "en")
        return LangEnglish;
    if (language == "ko")
        return LangKorean;
    if (language == "zh") {
        // Only simplified Chinese has a table; Taiwan, Hong Kong and Macau
        // write the traditional script.
        if (region == "tw" || region == "hk" || region == "mo" || region.rfind("hant", 0) == 0)
            return 0;
        return LangChinese;
    }
    // 0 means no text table for the language, including an empty or unparsable locale.
    return 0;
}

uint16_t SystemLanguageId(const LocaleEnvironment& env) {
    return LanguageIdFromLocale(systemLocale(env));
}

uint16_t UserInterfaceLanguageId(const LocaleEnvironment& env) {
    // The order is the first entry of LANGUAGE, then LC_MESSAGES, then LC_ALL or LANG.
    const std::string first = firstListEntry(env.language);
    if (!first.empty())
        return LanguageIdFromLocale(first);
    if (!env.lcMessages.empty())
        return LanguageIdFromLocale(env.lcMessages);
    return LanguageIdFromLocale(systemLocale(env));
}

uint16_t ChooseUiLanguage(const LocaleEnvironment& env) {
    const uint16_t system = SystemLanguageId(env);
    // The system locale gates the choice: with LANG=ko_KR and LANGUAGE=ko the result is English,
    // since Korean is chosen only under an English or Chinese system locale.
    if (system != LangChinese && system != LangEnglish)
        return LangEnglish;
    const uint16_t ui = UserInterfaceLanguageId(env);
    // A user-interface language without a table, such as a traditional Chinese locale giving 0,
    // falls back to English.
    if (ui == LangEnglish || ui == LangKorean || ui == LangChinese)
        return ui;
    return LangEnglish;
}

} // namespace kx
