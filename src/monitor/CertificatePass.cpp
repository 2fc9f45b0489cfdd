// Empty steps of the certificate pass until the personal store lands: the monitor
// already calls them where they belong, they register and withdraw nothing yet.
#include "monitor/CertificatePass.h"

namespace kx {

bool CertificatePass(DeviceMonitor&, bool, const std::string&) {
    return true;
}

int RemoveProviderCertificates(const std::string&) {
    return 0;
}

} // namespace kx
