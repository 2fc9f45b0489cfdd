// Writing a PKCS #12 file onto a PKCS #11 token.
#include "Pkcs12Writer.h"

#include "ContainerList.h"
#include "P11Util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace tkp11 {

namespace {

using Bytes = std::vector<uint8_t>;

// Gives the number as big-endian bytes without leading zeros, or no bytes when the key lacks the
// parameter; the BIGNUM is cleared before it is freed because it may hold private values.
Bytes bnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        out.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    BN_clear_free(bn);
    return out;
}

// Two-pass i2d: the first call with null returns the length, and the second writes into the buffer
// and advances `p`. A result of zero or less gives an empty vector.
template <typename T> Bytes der(const T* object, int (*encode)(const T*, unsigned char**)) {
    Bytes out;
    const int n = encode(object, nullptr);
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        unsigned char* p = out.data();
        encode(object, &p);
    }
    return out;
}

// Old files use RC2 and 3DES, which OpenSSL 3 keeps in its legacy provider;
// the default provider stays available beside it. Kept loaded for the life of
// the process.
OSSL_PROVIDER* g_legacy = nullptr;

void loadProviders() {
    static std::once_flag once;
    // Runs once per process; the third argument of 1 keeps the default provider usable beside the
    // legacy one.
    std::call_once(once, [] {
        g_legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        if (g_legacy == nullptr)
            logLine("OpenSSL's legacy provider is missing: old PKCS #12 files will not open");
    });
}

// Each CK_ATTRIBUTE points into a Bytes kept in `keep`, or at the `yes`/`no` members, so a
// Template must not be copied or moved while its attributes are in use.
struct Template {
    std::vector<CK_ATTRIBUTE> attributes;
    std::vector<Bytes> keep;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

    void add(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
        keep.push_back(value);
        attributes.push_back({type, keep.back().data(), keep.back().size()});
    }
    void flag(CK_ATTRIBUTE_TYPE type, bool value) {
        attributes.push_back({type, value ? &yes : &no, sizeof(CK_BBOOL)});
    }
    template <typename T> void value(CK_ATTRIBUTE_TYPE type, T v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        add(type, b);
    }
    // Wipes every stored value, including the private exponent and primes, before the memory is
    // freed.
    ~Template() {
        for (Bytes& b : keep)
            OPENSSL_cleanse(b.data(), b.size());
    }
};

} // namespace

TK_RV writePkcs12(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& container,
                  const std::vector<uint8_t>& existingId, const uint8_t* data, uint32_t length,
                  const char* password) {
    loadProviders();
    const unsigned char* p = data;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(length));
    if (p12 == nullptr) {
        ERR_clear_error();
        return TK_ERR_PKCS12_DATA;
    }
    const char* pass = password != nullptr ? password : "";
    // A file with a MAC must verify with the password; when that password is empty, the
    // no-password form is also tried. A file without a MAC skips this check, and a wrong password
    // then shows up as a parse failure (TK_ERR_PKCS12_DATA).
    if (PKCS12_mac_present(p12) && PKCS12_verify_mac(p12, pass, -1) != 1 &&
        !(*pass == '\0' && PKCS12_verify_mac(p12, nullptr, 0) == 1)) {
        PKCS12_free(p12);
        ERR_clear_error();
        return TK_ERR_PKCS12_PASSWORD;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Only the key and its certificate are asked for; the CA chain is not. The OpenSSL error queue
    // is cleared so errors do not carry into later calls.
    const int parsed = PKCS12_parse(p12, pass, &key, &cert, nullptr);
    PKCS12_free(p12);
    ERR_clear_error();
    if (parsed != 1 || key == nullptr || cert == nullptr) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return TK_ERR_PKCS12_DATA;
    }

    Bytes certDer = der<X509>(cert, i2d_X509);
    // Reusing the container's CKA_ID puts the new objects in that container; otherwise the SHA-1
    // digest of the certificate's public key gives a 20-byte id.
    Bytes id = existingId;
    if (id.empty()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_pubkey_digest(cert, EVP_sha1(), digest, &n);
        id.assign(digest, digest + n);
    }
    const Bytes label(container.begin(), container.end());
    const Bytes subject = der<X509_NAME>(X509_get_subject_name(cert), i2d_X509_NAME);
    // The kind decides below whether the key may decrypt, encrypt or derive.
    const uint32_t kind = certificateKind(certDer);
    TK_RV result = TK_OK;

    Template priv, pub, crt;
    const CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY,
                          certClass = CKO_CERTIFICATE;
    priv.value(CKA_CLASS, privClass);
    pub.value(CKA_CLASS, pubClass);
    for (Template* t : {&priv, &pub}) {
        t->flag(CKA_TOKEN, true);
        t->add(CKA_ID, id);
        t->add(CKA_LABEL, label);
        t->add(CKA_SUBJECT, subject);
    }
    // A private, sensitive key can only be used after login and its value cannot be read back.
    // Signing is allowed whatever the kind.
    priv.flag(CKA_PRIVATE, true);
    priv.flag(CKA_SENSITIVE, true);
    priv.flag(CKA_SIGN, true);
    pub.flag(CKA_PRIVATE, false);
    pub.flag(CKA_VERIFY, true);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        priv.value(CKA_KEY_TYPE, CKK_RSA);
        pub.value(CKA_KEY_TYPE, CKK_RSA);
        // Only an exchange-kind RSA key may decrypt, and its public half encrypt.
        priv.flag(CKA_DECRYPT, kind == TK_KEY_EXCHANGE);
        pub.flag(CKA_ENCRYPT, kind == TK_KEY_EXCHANGE);
        const Bytes n = bnParam(key, OSSL_PKEY_PARAM_RSA_N),
                    e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
        for (Template* t : {&priv, &pub}) {
            t->add(CKA_MODULUS, n);
            t->add(CKA_PUBLIC_EXPONENT, e);
        }
        priv.add(CKA_PRIVATE_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_D));
        priv.add(CKA_PRIME_1, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
        priv.add(CKA_PRIME_2, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
        priv.add(CKA_EXPONENT_1, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
        priv.add(CKA_EXPONENT_2, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
        // These are the CRT parameters.
        priv.add(CKA_COEFFICIENT, bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        priv.value(CKA_KEY_TYPE, CKK_EC);
        pub.value(CKA_KEY_TYPE, CKK_EC);
        priv.flag(CKA_DERIVE, kind == TK_KEY_EXCHANGE);
        // The curve name is read into an 80-byte buffer and turned into a DER OID for
        // CKA_EC_PARAMS; an unknown name leaves `params` empty, which is rejected further down.
        char group[80] = {};
        size_t groupLength = 0;
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &groupLength);
        ASN1_OBJECT* oid = OBJ_txt2obj(group, 0);
        const Bytes params = oid != nullptr ? der<ASN1_OBJECT>(oid, i2d_ASN1_OBJECT) : Bytes();
        ASN1_OBJECT_free(oid);
        // The public point, up to 256 bytes, is wrapped in a DER OCTET STRING to form
        // CKA_EC_POINT.
        unsigned char point[256];
        size_t pointLength = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &pointLength);
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, point, static_cast<int>(pointLength));
        const Bytes ecPoint = der<ASN1_OCTET_STRING>(octets, i2d_ASN1_OCTET_STRING);
        ASN1_OCTET_STRING_free(octets);
        for (Template* t : {&priv, &pub})
            t->add(CKA_EC_PARAMS, params);
        pub.add(CKA_EC_POINT, ecPoint);
        priv.add(CKA_VALUE, bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY));
        // A missing curve or point fails the import only after all three templates are built, so
        // `key` and `cert` are still freed before the return.
        if (params.empty() || pointLength == 0)
            result = TK_ERR_PKCS12_DATA;
    } else {
        logLine("PKCS #12 key type %d is neither RSA nor EC", EVP_PKEY_get_base_id(key));
        result = TK_ERR_PKCS12_DATA;
    }

    // A non-private certificate object can be listed without login.
    crt.value(CKA_CLASS, certClass);
    crt.value(CKA_CERTIFICATE_TYPE, static_cast<CK_CERTIFICATE_TYPE>(CKC_X_509));
    crt.flag(CKA_TOKEN, true);
    crt.flag(CKA_PRIVATE, false);
    crt.add(CKA_ID, id);
    crt.add(CKA_LABEL, label);
    crt.add(CKA_SUBJECT, subject);
    crt.add(CKA_ISSUER, der<X509_NAME>(X509_get_issuer_name(cert), i2d_X509_NAME));
    crt.add(CKA_SERIAL_NUMBER, der<ASN1_INTEGER>(X509_get_serialNumber(cert), i2d_ASN1_INTEGER));
    crt.add(CKA_VALUE, certDer);
    // Everything the token needs has been copied into the templates, so the OpenSSL objects can be
    // freed before any object is created.
    EVP_PKEY_free(key);
    X509_free(cert);
    if (result != TK_OK)
        return result;

    // All three or none: a failed step takes back what was made.
    std::vector<CK_OBJECT_HANDLE> made;
    // Objects are created in the order private key, public key, certificate; if any creation
    // fails, those already made are destroyed, and the results of those destroy calls are ignored.
    for (Template* t : {&priv, &pub, &crt}) {
        CK_OBJECT_HANDLE object = 0;
        const CK_RV rv =
            f->C_CreateObject(session, t->attributes.data(), t->attributes.size(), &object);
        if (rv != CKR_OK) {
            logLine("C_CreateObject of the imported PKCS #12 failed: %s", rvName(rv).c_str());
            for (CK_OBJECT_HANDLE o : made)
                f->C_DestroyObject(session, o);
            // Other statuses go through mapRv, so CKR_TOKEN_WRITE_PROTECTED, for example, becomes
            // TK_ERR_GENERAL.
            return rv == CKR_USER_NOT_LOGGED_IN ? TK_ERR_NEED_USER_PIN : mapRv(rv);
        }
        made.push_back(object);
    }
    return TK_OK;
}

} // namespace tkp11
