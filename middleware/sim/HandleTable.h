// The process's device and application handles. Both kinds come from one
// counter, so a device handle is never mistaken for an application handle.
#ifndef TKSIM_HANDLETABLE_H
#define TKSIM_HANDLETABLE_H

#include "TkApi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tksim {

struct DeviceEntry {
    uint32_t reader = 0;
    std::string nonce; // the plug-in this connection belongs to
    std::string tokenPath;
    bool pinVerified = false;
};

struct AppEntry {
    TK_HANDLE device = 0;
    int64_t appId = 0;
};

// Not locked by itself: the entries hold the middleware lock around every use.
class HandleTable {
public:
    TK_HANDLE addDevice(const DeviceEntry& device);
    TK_HANDLE addApp(const AppEntry& app);
    DeviceEntry* device(TK_HANDLE handle);
    AppEntry* app(TK_HANDLE handle);
    // Removing a device also drops its application handles.
    bool removeDevice(TK_HANDLE handle);
    bool removeApp(TK_HANDLE handle);

    // Connections whose token went away keep answering TK_ERR_NO_TOKEN until
    // they are closed, but a caller that never closes them would grow the table
    // with every insertion. Of the connections `gone` picks, all but the `keep`
    // most recent are forgotten with their application handles (they answer
    // TK_ERR_INVALID_HANDLE from then on). Returns how many went.
    size_t pruneGone(const std::function<bool(const DeviceEntry&)>& gone, size_t keep);
    size_t deviceCount() const { return m_devices.size(); }
    size_t appCount() const { return m_apps.size(); }

private:
    TK_HANDLE nextHandle();

    uint32_t m_next = 0;
    std::map<TK_HANDLE, DeviceEntry> m_devices;
    std::map<TK_HANDLE, AppEntry> m_apps;
};

} // namespace tksim

#endif
