// The application check the monitor's list operations and its certificate pass
// share, and the certificate pass on an explicit function table.
#pragma once

#include "token/TkApi.h"

#include <cstdint>
#include <string>

namespace kx {

struct FunctionTable;
class DeviceMonitor;

// Opens every application of the device; 0 when the check passed (or the device
// lists no application), 87 for an empty provider name, else the status of the
// last open.
uint32_t CheckApplications(FunctionTable& table, TK_HANDLE handle, const std::string& providerName);

// The certificate pass on an explicit function table (tests);
// CertificatePass(monitor, ...) runs it on the monitor's own table.
bool CertificatePass(FunctionTable& table, DeviceMonitor& monitor, bool insertion,
                     const std::string& readerName);

// The certificate page asks this before the monitor's list operations.
bool StoreRegistrationEnabled();

} // namespace kx
