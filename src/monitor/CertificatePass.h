// The certificate pass the device monitor runs for every connected or inserted
// token (insertion half) and for every removal (removal half), and the withdrawal
// of a provider's store entries.
#pragma once

#include <string>

namespace kx {

class DeviceMonitor;

// insertion true: the insertion half, else the removal half. The reader name is
// not used by either half.
bool CertificatePass(DeviceMonitor& monitor, bool insertion, const std::string& readerName);

} // namespace kx
