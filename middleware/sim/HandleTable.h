// The process's device and application handles. Both kinds come from one
// counter, so a device handle is never mistaken for an application handle.
#ifndef TKSIM_HANDLETABLE_H
#define TKSIM_HANDLETABLE_H

#include "TkApi.h"

#include <cstdint>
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

private:
    TK_HANDLE nextHandle();

    uint32_t m_next = 0;
    std::map<TK_HANDLE, DeviceEntry> m_devices;
    std::map<TK_HANDLE, AppEntry> m_apps;
};

} // namespace tksim

#endif
