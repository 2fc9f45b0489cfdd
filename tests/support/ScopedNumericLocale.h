// Switches this process's numeric locale (LC_NUMERIC) to one that writes a decimal
// comma, for the lifetime of the object. When the system has no such locale and
// localedef can make one (Debian's `locales` package), it is made in a temporary
// folder and found through LOCPATH. The previous locale comes back afterwards.
#pragma once

#include "support/TempDir.h"

#include <memory>
#include <string>

namespace kxtest {

class ScopedNumericLocale {
public:
    explicit ScopedNumericLocale(const std::string& language = "de_DE");
    ~ScopedNumericLocale();
    ScopedNumericLocale(const ScopedNumericLocale&) = delete;
    ScopedNumericLocale& operator=(const ScopedNumericLocale&) = delete;

    // Whether a comma locale is in force; why not otherwise.
    bool active() const { return m_active; }
    const std::string& reason() const { return m_reason; }

private:
    std::string m_previous;
    bool m_hadLocPath = false;
    std::string m_previousLocPath;
    std::unique_ptr<TempDir> m_made;
    bool m_active = false;
    std::string m_reason;
};

} // namespace kxtest
