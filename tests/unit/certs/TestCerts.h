// Certificates made on the fly for the certificate tests: chosen subject and
// issuer attributes (any ASN.1 string type), alternative names, key usage and
// validity instants, signed with one throw-away EC key.
#pragma once

#include "support/TempDir.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kxtest {

struct NameEntry {
    std::string field; // short name or dotted OID: "CN", "2.5.4.11", "emailAddress"
    std::string value; // UTF-8
    int type = 0;      // 0: UTF8String; else a V_ASN1_* string type (bytes as given)
};

struct CertSpec {
    std::vector<NameEntry> subject{{"CN", "Test Subject"}};
    std::vector<NameEntry> issuer; // empty: same as subject
    std::string subjectAltName;    // "email:a@b.c,DNS:x.y" style; empty: none
    std::string issuerAltName;
    std::string keyUsage;          // "digitalSignature,keyEncipherment"; empty: none
    time_t notBefore = 1267920000; // 2010-03-07 00:00:00 UTC
    time_t notAfter = 1899763200;  // 2030-03-15 00:00:00 UTC
    long serial = 1;
};

// DER bytes of a certificate made to the description (aborts the test on failure).
std::vector<uint8_t> MakeCert(const CertSpec& spec);

// A plain certificate that differs by serial and common name.
std::vector<uint8_t> NumberedCert(long serial);

// Bytes of a file under tests/fixtures/certs.
std::vector<uint8_t> ReadFixture(const std::string& name);

} // namespace kxtest
