// Reading certificate bytes: the ten display fields of CertDetails, the simple
// display name of a subject or issuer, and validity instants as local date text.
#pragma once

#include "cert/CertDetails.h"

#include <cstdint>
#include <ctime>
#include <string>

typedef struct x509_st X509;

namespace kx {

class DecodedCert;

// Result codes of the certificate routines.
constexpr uint32_t kCertOk = 0;
constexpr uint32_t kCertNoMemory = 8;
constexpr uint32_t kCertInvalidArg = 87;
constexpr uint32_t kCertFailure = 0x88000008u;

// Accepted length of an encoded certificate.
constexpr uint32_t kCertMaxLength = 8192;

// 0 and the fields on success; 87 for missing bytes or output or a length outside
// 1..8192; 0x88000008 when the bytes are not a certificate. Only a success
// writes the output.
uint32_t ParseCertDetails(const uint8_t* bytes, uint32_t length, CertDetails* details);

// The same from a certificate decoded already: 0 and the fields, 0x88000008 when
// it holds no certificate or its dates cannot be read. With a null output it
// only answers whether the fields could be made.
uint32_t ParseCertDetails(const DecodedCert& cert, CertDetails* details);

// Decodes DER (trailing bytes after the certificate are ignored); null when the
// bytes are not a certificate. `used` receives the length of the certificate
// itself. Free the result with X509_free.
X509* DecodeCertificate(const uint8_t* bytes, uint32_t length, uint32_t* used = nullptr);

// The simple display name of the subject (issuer = false) or issuer: the first of
// common name, organisational unit, organisation, e-mail address that is
// present, else the alternative name's e-mail or DNS name, else the first value
// of the name. Not cut to a field's size.
std::string SimpleDisplayName(X509* cert, bool issuer);
std::string SimpleDisplayName(const DecodedCert& cert, bool issuer);

// The first value of the subject attribute with the given object identifier
// text ("2.5.4.6"); empty when absent.
std::string SubjectAttribute(X509* cert, const char* oid);
std::string SubjectAttribute(const DecodedCert& cert, const char* oid);

// A UTC instant as local "%d-%d-%d" (year, month, day; no leading zeros).
std::string LocalDateText(time_t utc);

} // namespace kx
