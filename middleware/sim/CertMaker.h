// Makes RSA key pairs and X.509 certificates for tksim (test and demo tokens).
#ifndef TKSIM_CERTMAKER_H
#define TKSIM_CERTMAKER_H

#include <cstdint>
#include <string>
#include <vector>

namespace tksim {

struct CertRequest {
    std::string subject = "/CN=Virtual Token User"; // "/C=../O=../CN=.." form
    std::string issuerSubject;                      // empty: self-signed
    std::string keyUsage;                           // comma list of OpenSSL names, or "none"
    std::string notBefore;                          // YYYYMMDDHHMMSSZ; empty: now
    std::string notAfter;                           // empty: notBefore + days
    int days = 3650;
    int bits = 2048;
};

struct MadeCert {
    std::vector<uint8_t> certificate; // DER
    std::vector<uint8_t> privateKey;  // DER, PKCS #8
};

class CertMaker {
public:
    // False with a message on a bad subject, usage or date.
    static bool make(const CertRequest& request, MadeCert& out, std::string& error);
};

} // namespace tksim

#endif
