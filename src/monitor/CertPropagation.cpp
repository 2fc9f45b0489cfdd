// The monitor's list operations that withdraw and re-check after the certificate
// page changed a token, and the application check they share with the pass.
#include "monitor/CertPropagation.h"

#include "cert/StoreRegistration.h"
#include "monitor/DeviceMonitor.h"
#include "token/FunctionTable.h"
#include "token/MiddlewareText.h"
#include "token/TokenApi.h"

#include <algorithm>
#include <vector>

namespace kx {

uint32_t CheckApplications(FunctionTable& table, TK_HANDLE handle,
                           const std::string& providerName) {
    if (providerName.empty() || providerName.front() == '\0')
        return 87;
    std::vector<char> names(1024 + 1, '\0');
    uint32_t size = 1024;
    uint32_t count = 0;
    if (TokenApi(table).EnumApplication(handle, names.data(), &size, &count) != TK_OK || size == 0)
        return 0;
    TK_RV status = TK_OK;
    for (const std::string& name : SplitMultiString(names.data(), std::min<uint32_t>(size, 1024))) {
        TK_HANDLE app = 0;
        status = TokenApi(table).OpenApplication(handle, name.c_str(), &app);
        if (status != TK_OK && app == 0)
            return 0;
        // Only the opening is checked. Kept open, the handle would stay with the
        // middleware as long as the token stays plugged: one more for every
        // removal of another token.
        if (app != 0)
            (void)TokenApi(table).CloseApplication(app);
    }
    return status;
}

bool StoreRegistrationEnabled() {
    return true;
}

void DeviceMonitor::ReregisterAll() {
    if (!monitorReady)
        return;
    const std::string provider = cspName();
    RemoveProviderCertificates(provider);
    const std::vector<DeviceRecord> records = Devices();
    for (const DeviceRecord& record : records) {
        if (record.handle != 0 && CheckApplications(table(), record.handle, provider) != 0)
            return;
        // Marked by handle and reader, as the list may have changed meanwhile.
        WithDevices([&](std::vector<DeviceRecord>& list) {
            for (DeviceRecord& entry : list) {
                if (entry.handle == record.handle && entry.readerName == record.readerName) {
                    entry.certListStale = 1;
                    break;
                }
            }
            return 0;
        });
    }
}

bool DeviceMonitor::RegisterOtherDevices(TK_HANDLE h) {
    const std::vector<DeviceRecord> records = Devices();
    bool listed = false;
    for (const DeviceRecord& record : records)
        listed = listed || record.handle == h;
    if (!listed)
        return true;
    const std::string provider = cspName();
    if (RemoveProviderCertificates(provider) != 0)
        return false;
    for (const DeviceRecord& record : records) {
        if (record.handle != h && record.handle != 0 &&
            CheckApplications(table(), record.handle, provider) != 0)
            return false;
    }
    return true;
}

bool DeviceMonitor::CheckDevice(TK_HANDLE h) {
    if (h == 0)
        return true;
    const std::vector<DeviceRecord> records = Devices();
    for (const DeviceRecord& record : records) {
        if (record.handle == h)
            return CheckApplications(table(), h, cspName()) == 0;
    }
    return true;
}

} // namespace kx
