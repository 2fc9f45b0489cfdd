// One certificate found in a key container of a token, as the certificate list and
// the expiry checks keep it.
#pragma once

#include "cert/CertDetails.h"

#include <cstdint>
#include <string>

namespace kx {

// Key kinds (the platform's key specifications; TK_ReadCert takes the same values).
constexpr int32_t kKeyKindExchange = 1;
constexpr int32_t kKeyKindSignature = 2;

struct CertRecord {
    int32_t keyKind = 0; // kKeyKindSignature or kKeyKindExchange
    std::string containerName;
    std::string applicationName;
    CertDetails details;
};

} // namespace kx
