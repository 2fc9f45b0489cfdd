// The certificate structure as OpenSSL's ASN.1 templates describe it, with the
// subject public key left undecoded beyond its outer structure.
#include "cert/DecodedCert.h"

#include <openssl/asn1t.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kx {

// Keeps the public key as its raw algorithm and bit string, so decoding never builds a key object
// from it.
struct KeyInfoBody {
    X509_ALGOR* algorithm;
    ASN1_BIT_STRING* key;
};

// Each member is filled by the template entry of the same name below; the template's order, not
// the struct's, gives the DER order.
struct CertInfoBody {
    ASN1_INTEGER* version;
    ASN1_INTEGER* serialNumber;
    X509_ALGOR* signature;
    X509_NAME* issuer;
    X509_VAL* validity;
    X509_NAME* subject;
    KeyInfoBody* key;
    ASN1_BIT_STRING* issuerUid;
    ASN1_BIT_STRING* subjectUid;
    STACK_OF(X509_EXTENSION) * extensions;
};

struct CertBody {
    CertInfoBody* info;
    X509_ALGOR* signatureAlgorithm;
    ASN1_BIT_STRING* signature;
};

// clang-format off
ASN1_SEQUENCE(KeyInfoBody) = {
    ASN1_SIMPLE(KeyInfoBody, algorithm, X509_ALGOR),
    ASN1_SIMPLE(KeyInfoBody, key, ASN1_BIT_STRING)
} ASN1_SEQUENCE_END(KeyInfoBody)

ASN1_SEQUENCE(CertInfoBody) = {
    ASN1_EXP_OPT(CertInfoBody, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(CertInfoBody, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(CertInfoBody, signature, X509_ALGOR),
    ASN1_SIMPLE(CertInfoBody, issuer, X509_NAME),
    ASN1_SIMPLE(CertInfoBody, validity, X509_VAL),
    ASN1_SIMPLE(CertInfoBody, subject, X509_NAME),
    ASN1_SIMPLE(CertInfoBody, key, KeyInfoBody),
    ASN1_IMP_OPT(CertInfoBody, issuerUid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(CertInfoBody, subjectUid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(CertInfoBody, extensions, X509_EXTENSION, 3)
} ASN1_SEQUENCE_END(CertInfoBody)

ASN1_SEQUENCE(CertBody) = {
    ASN1_SIMPLE(CertBody, info, CertInfoBody),
    ASN1_SIMPLE(CertBody, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(CertBody, signature, ASN1_BIT_STRING)
} ASN1_SEQUENCE_END(CertBody)
    // clang-format on

    DecodedCert::~DecodedCert() {
    Reset();
}

// ASN1_item_free with the CertBody item frees every nested member the template describes, so this
// one call releases the whole tree.
void DecodedCert::Reset() {
    if (m_body)
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(m_body), ASN1_ITEM_rptr(CertBody));
    m_body = nullptr;
    m_length = 0;
}

bool DecodedCert::Decode(const uint8_t* bytes, uint32_t length) {
    // Reset comes first, so a failed decode leaves the object empty rather than holding the
    // previous certificate.
    Reset();
    if (!bytes || length == 0)
        return false;
    const unsigned char* cursor = bytes;
    ASN1_VALUE* value =
        ASN1_item_d2i(nullptr, &cursor, static_cast<long>(length), ASN1_ITEM_rptr(CertBody));
    if (!value)
        return false;
    m_body = reinterpret_cast<CertBody*>(value);
    // The decoder moves the cursor past the certificate only: a 1216-byte buffer holding a
    // 1200-byte certificate and 16 trailing bytes gives a length of 1200.
    m_length = static_cast<uint32_t>(cursor - bytes);
    return true;
}

// These accessors point into the decoded tree, stay valid only until the next Decode, Reset or
// destruction, and return null when nothing is held.
const X509_NAME* DecodedCert::Subject() const {
    return m_body ? m_body->info->subject : nullptr;
}

const X509_NAME* DecodedCert::Issuer() const {
    return m_body ? m_body->info->issuer : nullptr;
}

const ASN1_TIME* DecodedCert::NotBefore() const {
    return m_body ? m_body->info->validity->notBefore : nullptr;
}

const ASN1_TIME* DecodedCert::NotAfter() const {
    return m_body ? m_body->info->validity->notAfter : nullptr;
}

const STACK_OF(X509_EXTENSION) * DecodedCert::Extensions() const {
    return m_body ? m_body->info->extensions : nullptr;
}

void* DecodedCert::Extension(int nid, int* critical) const {
    if (!m_body)
        return nullptr;
    // A certificate without extensions has a null stack here, and the lookup then answers null, as
    // it does for an absent extension.
    return X509V3_get_d2i(m_body->info->extensions, nid, critical, nullptr);
}

} // namespace kx
