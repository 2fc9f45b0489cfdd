// Certificate factory of the certificate tests.
#include "unit/certs/TestCerts.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef KX_FIXTURE_DIR
#error KX_FIXTURE_DIR must name tests/fixtures
#endif

namespace kxtest {

namespace {

// Generates one P-256 key on the first call, using thread-safe static initialisation, and keeps it
// for the life of the process. Every certificate made here carries this public key and is signed
// with it.
EVP_PKEY* sharedKey() {
    static EVP_PKEY* key = EVP_EC_gen("prime256v1");
    return key;
}

// Builds the name entry by entry in the given order, and the caller frees the result with
// X509_NAME_free. A type of 0 selects UTF8String. The field is resolved as a short name, long name
// or dotted OID, and an unknown field throws.
X509_NAME* makeName(const std::vector<NameEntry>& entries) {
    X509_NAME* name = X509_NAME_new();
    for (const NameEntry& entry : entries) {
        // The bytes go in under the type as they are: no length limits of the
        // attribute, no check of the encoding (tests want both broken).
        int type = entry.type ? entry.type : V_ASN1_UTF8STRING;
        ASN1_OBJECT* object = OBJ_txt2obj(entry.field.c_str(), 0);
        if (!object)
            throw std::runtime_error("unknown field " + entry.field);
        X509_NAME_ENTRY* made = X509_NAME_ENTRY_create_by_OBJ(
            nullptr, object, type, reinterpret_cast<const unsigned char*>(entry.value.data()),
            static_cast<int>(entry.value.size()));
        // X509_NAME_add_entry stores a copy, so the created entry is freed whether or not adding
        // worked. ok is 0 when creation failed as well.
        int ok = made && X509_NAME_add_entry(name, made, -1, 0);
        X509_NAME_ENTRY_free(made);
        ASN1_OBJECT_free(object);
        if (!ok)
            throw std::runtime_error("cannot add " + entry.field);
    }
    return name;
}

// An empty value adds no extension. The context names the certificate as both issuer and subject.
void addExtension(X509* cert, int nid, const std::string& value) {
    if (value.empty())
        return;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The value is parsed in OpenSSL's configuration syntax, for example
    // "digitalSignature,keyEncipherment". A value it rejects throws.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

std::vector<uint8_t> MakeCert(const CertSpec& spec) {
    X509* cert = X509_new();
    // Versions are zero-based, so 2 means an X.509 v3 certificate, which the extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
    X509_NAME* subject = makeName(spec.subject);
    // An empty issuer list reuses the subject, making the certificate self-issued.
    X509_NAME* issuer = makeName(spec.issuer.empty() ? spec.subject : spec.issuer);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    ASN1_TIME_set(X509_getm_notBefore(cert), spec.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(cert), spec.notAfter);
    X509_set_pubkey(cert, sharedKey());
    addExtension(cert, NID_key_usage, spec.keyUsage);
    addExtension(cert, NID_subject_alt_name, spec.subjectAltName);
    addExtension(cert, NID_issuer_alt_name, spec.issuerAltName);
    // X509_sign returns the signature length, and 0 or less means failure.
    if (X509_sign(cert, sharedKey(), EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign");
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer, which must be released with
    // OPENSSL_free.
    int length = i2d_X509(cert, &der);
    X509_free(cert);
    if (length <= 0)
        throw std::runtime_error("cannot encode");
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// The serial and the common name both vary, so each call yields different DER bytes and thus a
// different hash.
std::vector<uint8_t> NumberedCert(long serial) {
    CertSpec spec;
    spec.subject = {{"CN", "Numbered " + std::to_string(serial)}};
    spec.serial = serial;
    return MakeCert(spec);
}

// The path is built from the compile-time KX_FIXTURE_DIR. A file that cannot be opened throws.
std::vector<uint8_t> ReadFixture(const std::string& name) {
    std::ifstream in(std::string(KX_FIXTURE_DIR) + "/certs/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace kxtest
