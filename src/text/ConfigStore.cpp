// The configuration store: defaults only, plus the values tests set.
#include "text/ConfigStore.h"

namespace kx {

ConfigStore& ConfigStore::instance() {
    // A function-local static, which C++ initialises exactly once even when several threads call
    // at the same time.
    static ConfigStore store;
    return store;
}

int32_t ConfigStore::lookupInteger(uint32_t key, int32_t defaultValue) const {
    std::lock_guard lock(m_mutex);
    auto it = m_testValues.find(key);
    // A test value may hold only text; an integer lookup on such a key still falls back to the
    // caller's default.
    if (it != m_testValues.end() && it->second.integer)
        return *it->second.integer;
    return defaultValue;
}

std::string ConfigStore::lookupText(uint32_t key, const std::string& defaultValue) const {
    std::lock_guard lock(m_mutex);
    auto it = m_testValues.find(key);
    // Likewise a test value holding only an integer leaves text lookups with the default.
    if (it != m_testValues.end() && it->second.text)
        return *it->second.text;
    return defaultValue;
}

bool ConfigStore::isSwitchOn(uint32_t key) const {
    // Only bit 0 counts: a stored 3 reads as on, a stored 2 as off, and a key without a value
    // reads 0, off.
    return (lookupInteger(key, 0) & 1) != 0;
}

void ConfigStore::setTestValue(uint32_t key, std::optional<int32_t> integer,
                               std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    // Replaces the key's whole entry, so giving only text later clears an integer set earlier.
    m_testValues[key] = TestValue{integer, std::move(text)};
}

void ConfigStore::clearTestValue(uint32_t key) {
    std::lock_guard lock(m_mutex);
    m_testValues.erase(key);
}

bool ConfigStore::testValue(uint32_t key, std::optional<int32_t>& integer,
                            std::optional<std::string>& text) const {
    std::lock_guard lock(m_mutex);
    auto it = m_testValues.find(key);
    if (it == m_testValues.end())
        return false;
    // Both outputs are overwritten, possibly with nullopt; when false is returned they are left as
    // they were.
    integer = it->second.integer;
    text = it->second.text;
    return true;
}

} // namespace kx
