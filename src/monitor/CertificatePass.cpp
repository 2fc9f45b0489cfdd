// The certificate pass of the device monitor: on every connected token it reads
// (and so registers) the token's certificates, on every removal it withdraws the
// registrations and re-checks the tokens that stay.
#include "monitor/CertificatePass.h"

#include "cert/ContainerWalk.h"
#include "cert/StoreRegistration.h"
#include "monitor/CertPropagation.h"
#include "monitor/DeviceMonitor.h"
#include "monitor/InsertChecks.h"
#include "text/ConfigKeys.h"
#include "text/Settings.h"
#include "token/FunctionTable.h"
#include "token/NameList.h"

namespace kx {

namespace {

bool insertionHalf(FunctionTable& table, DeviceMonitor& monitor) {
    GetReminderCounters().Reset();
    // The token just connected, whatever else is plugged in: the insertion and
    // each token of the start-up enumeration register their own certificates.
    const TK_HANDLE connection = monitor.connection;
    ScanDeviceCerts(table, connection);
    if (!FeatureSwitch(keys::ReminderSwitch))
        return true;

    const NameList containers = NameList::Containers(table, connection);
    if (containers.status != TK_OK)
        return false;
    uint32_t index = 0;
    for (const std::string& name : containers.names) {
        if (index++ >= containers.count)
            return false;
        const uint32_t flags = GetContainerFlags(table, connection, name);
        if (flags & TK_CONTAINER_SIGN_CERT)
            CheckCertificate(table, connection, static_cast<int32_t>(TK_KEY_SIGNATURE), name);
        if (flags & TK_CONTAINER_EXCH_CERT)
            CheckCertificate(table, connection, static_cast<int32_t>(TK_KEY_EXCHANGE), name);
    }
    return true;
}

bool removalHalf(FunctionTable& table, DeviceMonitor& monitor) {
    GetReminderCounters().Reset();
    // Withdraws the registrations of every token; those of tokens still plugged in
    // come back the next time their certificates are read.
    RemoveProviderCertificates(kRegistrationProviderName);
    const std::string provider = monitor.cspName();
    for (const DeviceRecord& record : monitor.Devices()) {
        if (record.handle != 0 && CheckApplications(table, record.handle, provider) != 0)
            return false;
    }
    return true;
}

} // namespace

bool CertificatePass(FunctionTable& table, DeviceMonitor& monitor, bool insertion,
                     const std::string&) {
    return insertion ? insertionHalf(table, monitor) : removalHalf(table, monitor);
}

bool CertificatePass(DeviceMonitor& monitor, bool insertion, const std::string& readerName) {
    // The monitor's own table: a monitor built on another library walks that one.
    return CertificatePass(monitor.Table(), monitor, insertion, readerName);
}

} // namespace kx
