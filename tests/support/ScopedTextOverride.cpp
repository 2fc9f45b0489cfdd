// Scoped replacement of one string-table entry, for tests.
#include "support/ScopedTextOverride.h"

#include "text/StringTable.h"

namespace kxtest {

using kx::StringTable;

ScopedTextOverride::ScopedTextOverride(uint32_t id, std::optional<std::string> text,
                                       uint16_t language)
    : m_id(id), m_language(language) {
    // currentOverride fills m_previous for this id and language and says whether there was an
    // override.
    m_hadPrevious = StringTable::currentOverride(id, language, m_previous);
    StringTable::setOverride(id, language, std::move(text));
}

ScopedTextOverride::~ScopedTextOverride() {
    // The destructor either puts that previous override back or removes the override altogether.
    if (m_hadPrevious)
        StringTable::setOverride(m_id, m_language, m_previous);
    else
        StringTable::clearOverride(m_id, m_language);
}

} // namespace kxtest
