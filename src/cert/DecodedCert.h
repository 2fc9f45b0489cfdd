// One certificate decoded once for everything the program reads from it: the
// subject and issuer names, the validity, the extensions and the length of the
// encoding. The subject public key is decoded only as far as its algorithm and
// bit string and never built into a key: nothing here uses it, and building it
// was the dearest part of every decode.
#pragma once

#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstdint>

namespace kx {

struct CertBody;

class DecodedCert {
public:
    DecodedCert() = default;
    ~DecodedCert();
    DecodedCert(const DecodedCert&) = delete;
    DecodedCert& operator=(const DecodedCert&) = delete;

    // Decodes DER; bytes after the certificate are ignored. False (and nothing
    // held) when the bytes are not a certificate.
    bool Decode(const uint8_t* bytes, uint32_t length);
    void Reset();
    bool IsValid() const { return m_body != nullptr; }
    // The length of the certificate's own encoding.
    uint32_t EncodedLength() const { return m_length; }

    const X509_NAME* Subject() const;
    const X509_NAME* Issuer() const;
    const ASN1_TIME* NotBefore() const;
    const ASN1_TIME* NotAfter() const;
    const STACK_OF(X509_EXTENSION) * Extensions() const;
    // The decoded value of the extension, as X509_get_ext_d2i answers it (null
    // when absent, repeated or undecodable); the caller frees it.
    void* Extension(int nid, int* critical = nullptr) const;

private:
    CertBody* m_body = nullptr;
    uint32_t m_length = 0;
};

} // namespace kx
