// Scoped configuration value, for tests.
#include "support/ScopedConfigValue.h"

#include "text/ConfigStore.h"

namespace kxtest {

using kx::ConfigStore;

ScopedConfigValue::ScopedConfigValue(uint32_t key, int32_t integer) : m_key(key) {
    install(integer, std::nullopt);
}

ScopedConfigValue::ScopedConfigValue(uint32_t key, const std::string& text) : m_key(key) {
    install(std::nullopt, text);
}

// Only one kind of value is given; the other goes in as std::nullopt. testValue reports whether
// the key already had a test value and hands it over, so the destructor can put it back.
void ScopedConfigValue::install(std::optional<int32_t> integer, std::optional<std::string> text) {
    ConfigStore& store = ConfigStore::instance();
    m_hadPrevious = store.testValue(m_key, m_previousInteger, m_previousText);
    store.setTestValue(m_key, integer, std::move(text));
}

ScopedConfigValue::~ScopedConfigValue() {
    ConfigStore& store = ConfigStore::instance();
    // A key with no earlier test value is cleared rather than set to empty optionals. Objects
    // stacked on one key therefore unwind in reverse order of creation.
    if (m_hadPrevious)
        store.setTestValue(m_key, m_previousInteger, m_previousText);
    else
        store.clearTestValue(m_key);
}

} // namespace kxtest
