// Scoped replacement of one string-table entry, for tests.
#include "text/ScopedTextOverride.h"

#include "text/StringTable.h"

namespace kx {

ScopedTextOverride::ScopedTextOverride(uint32_t id, std::optional<std::string> text,
                                       uint16_t language)
    : m_id(id), m_language(language) {
    m_hadPrevious = StringTable::currentOverride(id, language, m_previous);
    StringTable::setOverride(id, language, std::move(text));
}

ScopedTextOverride::~ScopedTextOverride() {
    if (m_hadPrevious)
        StringTable::setOverride(m_id, m_language, m_previous);
    else
        StringTable::clearOverride(m_id, m_language);
}

} // namespace kx
