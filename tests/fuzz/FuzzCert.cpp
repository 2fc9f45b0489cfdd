// Certificate bytes as a token or the store hands them over: decoding, the ten
// display fields, names and attributes.
#include "cert/CertParser.h"

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size);
    kx::CertDetails details;
    kx::ParseCertDetails(data, length, &details);
    uint32_t used = 0;
    if (X509* cert = kx::DecodeCertificate(data, length, &used)) {
        kx::SimpleDisplayName(cert, false);
        kx::SimpleDisplayName(cert, true);
        for (const char* oid : {"2.5.4.3", "2.5.4.6", "2.5.4.11", "1.2.840.113549.1.9.1", "x"})
            kx::SubjectAttribute(cert, oid);
        X509_free(cert);
    }
    return 0;
}
