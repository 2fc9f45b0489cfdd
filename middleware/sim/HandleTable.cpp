// Handle bookkeeping of the middleware.
#include "HandleTable.h"

#include <unistd.h>

#include <vector>

namespace tksim {

TK_HANDLE HandleTable::nextHandle() {
    // Seeds the counter once from the process id. Example: pid 0x1234 keeps 0x234, shifted 8 bits
    // gives 0x5D023400, so the first handle is 0x5D023401.
    if (m_next == 0)
        m_next = 0x5D000000u | ((static_cast<uint32_t>(::getpid()) & 0xFFFu) << 8);
    for (;;) {
        ++m_next;
        // Skips zero after the counter wraps, and any value still held by a device or an
        // application, so one handle never names two entries.
        if (m_next != 0 && m_devices.count(m_next) == 0 && m_apps.count(m_next) == 0)
            return m_next;
    }
}

TK_HANDLE HandleTable::addDevice(const DeviceEntry& device) {
    TK_HANDLE h = nextHandle();
    m_devices[h] = device;
    return h;
}

TK_HANDLE HandleTable::addApp(const AppEntry& app) {
    TK_HANDLE h = nextHandle();
    m_apps[h] = app;
    return h;
}

DeviceEntry* HandleTable::device(TK_HANDLE handle) {
    auto it = m_devices.find(handle);
    return it == m_devices.end() ? nullptr : &it->second;
}

AppEntry* HandleTable::app(TK_HANDLE handle) {
    auto it = m_apps.find(handle);
    return it == m_apps.end() ? nullptr : &it->second;
}

bool HandleTable::removeDevice(TK_HANDLE handle) {
    if (m_devices.erase(handle) == 0)
        return false;
    // Application handles opened on this device are erased with it, so none points at a missing
    // device.
    for (auto it = m_apps.begin(); it != m_apps.end();) {
        if (it->second.device == handle)
            it = m_apps.erase(it);
        else
            ++it;
    }
    return true;
}

bool HandleTable::removeApp(TK_HANDLE handle) {
    return m_apps.erase(handle) != 0;
}

size_t HandleTable::pruneGone(const std::function<bool(const DeviceEntry&)>& gone, size_t keep) {
    std::vector<TK_HANDLE> stale;
    for (const auto& [handle, device] : m_devices)
        if (gone(device))
            stale.push_back(handle);
    // Handles only grow (until the counter wraps), so the first ones are the oldest.
    if (stale.size() <= keep)
        return 0;
    // The map iterates in ascending handle order, so trimming the tail keeps the newest. Example:
    // five gone connections with keep 2 leaves the three lowest handles in stale, and those are
    // removed.
    stale.resize(stale.size() - keep);
    for (TK_HANDLE handle : stale)
        removeDevice(handle);
    return stale.size();
}

} // namespace tksim
