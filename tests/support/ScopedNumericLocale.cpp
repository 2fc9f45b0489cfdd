// A numeric locale with a decimal comma for the length of a test.
#include "support/ScopedNumericLocale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kxtest {

namespace {

// Checks the effect rather than the locale name: the locale counts only if printf, which follows
// LC_NUMERIC, writes 1.5 as "1,5".
bool writesDecimalComma() {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    return std::strcmp(text, "1,5") == 0;
}

} // namespace

ScopedNumericLocale::ScopedNumericLocale(const std::string& language) {
    // The name is copied at once, since the next setlocale call may overwrite the returned string;
    // a null result falls back to "C".
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    m_previous = previous ? previous : "C";
    const char* locPath = std::getenv("LOCPATH");
    m_hadLocPath = locPath != nullptr;
    m_previousLocPath = locPath ? locPath : "";

    const std::string name = language + ".UTF-8";
    if (std::setlocale(LC_NUMERIC, name.c_str()) == nullptr) {
        // Only when the system lacks the locale is one compiled with localedef into a temporary
        // folder, kept until destruction. LOCPATH points there even if localedef failed, and the
        // destructor restores it.
        m_made = std::make_unique<TempDir>("kx-locale-");
        const std::string command =
            "localedef -i " + language + " -f UTF-8 '" + m_made->file(name) + "' >/dev/null 2>&1";
        const int made = std::system(command.c_str());
        setenv("LOCPATH", m_made->path().c_str(), 1);
        if (std::setlocale(LC_NUMERIC, name.c_str()) == nullptr) {
            // The package hint is added only when localedef returned nonzero.
            m_reason = "no " + name + " locale on this system and localedef could not make one" +
                       (made == 0 ? "" : " (install the locales package)");
            return;
        }
    }
    // A locale that loads but writes a point leaves the object inactive, with a reason.
    m_active = writesDecimalComma();
    if (!m_active)
        m_reason = name + " does not write a decimal comma";
}

ScopedNumericLocale::~ScopedNumericLocale() {
    std::setlocale(LC_NUMERIC, m_previous.c_str());
    if (m_hadLocPath)
        setenv("LOCPATH", m_previousLocPath.c_str(), 1);
    else
        unsetenv("LOCPATH");
}

} // namespace kxtest
