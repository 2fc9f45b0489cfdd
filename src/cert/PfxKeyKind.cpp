// The key kind of a PKCS #12 file. PKCS12_parse drops the key bags' attributes,
// so the bags are walked here: keys with the kind their attribute gives, and the
// certificates in file order.
#include "cert/PfxKeyKind.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kx {

namespace {

struct KeyEntry {
    EVP_PKEY* key;
    int32_t kind;
};

// Owns every key and certificate collected, and its destructor frees them, so a failed or
// abandoned walk releases what it gathered.
struct Content {
    std::vector<KeyEntry> keys;
    std::vector<X509*> certs;
    ~Content() {
        for (KeyEntry& entry : keys)
            EVP_PKEY_free(entry.key);
        for (X509* cert : certs)
            X509_free(cert);
    }
};

// With no key usage attribute, or one that is not a bit string, the key counts as kind 1.
int32_t kindOf(const PKCS8_PRIV_KEY_INFO* p8) {
    const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS8_pkey_get0_attrs(p8);
    const int at = X509at_get_attr_by_NID(attrs, NID_key_usage, -1);
    if (at < 0)
        return 1;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509at_get_attr(attrs, at), 0);
    if (value == nullptr || value->type != V_ASN1_BIT_STRING)
        return 1;
    const ASN1_BIT_STRING* bits = value->value.bit_string;
    return KeyKindFromUsageBits(ASN1_STRING_get0_data(bits),
                                static_cast<size_t>(ASN1_STRING_length(bits)));
}

// A key info that does not convert into a key is dropped without failing the walk.
void addKey(Content& content, const PKCS8_PRIV_KEY_INFO* p8) {
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    if (key != nullptr)
        content.keys.push_back({key, kindOf(p8)});
}

// False when a bag that needs the password does not open with it.
bool walkBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, Content& content,
              int depth) {
    // Top-level bags are at depth 0, so up to four levels of nested safe contents are read and a
    // fifth fails the whole file.
    if (depth > 4) // nested safe contents deeper than any real file
        return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            addKey(content, PKCS12_SAFEBAG_get0_p8inf(bag));
            break;
        case NID_pkcs8ShroudedKeyBag: {
            // A shrouded key that does not decrypt with this password fails the walk, so
            // GetPfxKeyKind moves on to its next password.
            PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, -1);
            if (p8 == nullptr)
                return false;
            addKey(content, p8);
            PKCS8_PRIV_KEY_INFO_free(p8);
            break;
        }
        case NID_certBag:
            // Only X.509 certificate bags are kept; get1 hands over a reference that Content
            // frees.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
                if (cert != nullptr)
                    content.certs.push_back(cert);
            }
            break;
        case NID_safeContentsBag:
            if (!walkBags(PKCS12_SAFEBAG_get0_safes(bag), pass, content, depth + 1))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

bool readContent(PKCS12* p12, const char* pass, Content& content) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr)
        return false;
    bool ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int nid = OBJ_obj2nid(p7->type);
        // Plain data safes are read as they are and encrypted ones with the password; any other
        // content type is skipped.
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            bags = PKCS12_unpack_p7encdata(p7, pass, -1);
        else
            continue;
        // The loop stops at the first safe that fails, and then the result is false.
        ok = bags != nullptr && walkBags(bags, pass, content, 0);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return ok;
}

// Compares the DER encodings of the two names byte by byte; a name that cannot be encoded counts
// as not self-signed.
bool selfSigned(const X509* cert) {
    const unsigned char* issuer = nullptr;
    const unsigned char* subject = nullptr;
    size_t issuerLength = 0;
    size_t subjectLength = 0;
    if (X509_NAME_get0_der(X509_get_issuer_name(cert), &issuer, &issuerLength) != 1 ||
        X509_NAME_get0_der(X509_get_subject_name(cert), &subject, &subjectLength) != 1)
        return false;
    return issuerLength == subjectLength && std::memcmp(issuer, subject, issuerLength) == 0;
}

void say(std::string* reason, const char* what) {
    if (reason != nullptr)
        *reason = what;
}

} // namespace

bool LoadPkcs12Providers() {
    // The lambda runs once per process, on the first call, even with concurrent callers; later
    // calls return the stored result.
    static const bool legacy = [] {
        // Loading one provider by hand stops the default one from loading by
        // itself, so both are loaded and kept for the life of the process.
        OSSL_PROVIDER_load(nullptr, "default");
        return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
    }();
    return legacy;
}

// Gives 2 only when the first byte is exactly 0x80 and every later byte is zero: {0x80} or {0x80,
// 0x00} give 2, while {0xC0}, {0x80, 0x01}, null and empty input give 1.
int32_t KeyKindFromUsageBits(const uint8_t* bits, size_t length) {
    if (bits == nullptr || length == 0 || bits[0] != 0x80)
        return 1;
    for (size_t i = 1; i < length; ++i)
        if (bits[i] != 0)
            return 1;
    return 2;
}

int32_t GetPfxKeyKind(const uint8_t* bytes, size_t length, const SecretText& password,
                      std::string* reason) {
    // The upper bound keeps the length within the long that d2i_PKCS12 takes, even where long is
    // 32 bits; a return of 0 means no kind was found.
    if (bytes == nullptr || length == 0 || length > 0x7FFFFFFF) {
        say(reason, "no PKCS #12 data");
        return 0;
    }
    LoadPkcs12Providers();
    const unsigned char* p = bytes;
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        d2i_PKCS12(nullptr, &p, static_cast<long>(length)), PKCS12_free);
    if (!p12) {
        say(reason, "not PKCS #12 data");
        return 0;
    }
    // An empty password is tried as an empty text first, then as no password.
    std::vector<const char*> passes = {password.c_str()};
    if (password.empty())
        passes.push_back(nullptr);
    Content content;
    bool opened = false;
    for (const char* pass : passes) {
        // A file without a MAC skips this check; a MAC that fails with this password moves on to
        // the next one. A null pass is given length 0, and -1 means the length of the text.
        if (PKCS12_mac_present(p12.get()) &&
            PKCS12_verify_mac(p12.get(), pass, pass == nullptr ? 0 : -1) != 1)
            continue;
        Content attempt;
        if (readContent(p12.get(), pass, attempt)) {
            // Swapping hands the collected keys and certificates to `content` and leaves `attempt`
            // the empty vectors, so its destructor frees nothing still in use; a failed attempt
            // frees its partial collection.
            std::swap(content.keys, attempt.keys);
            std::swap(content.certs, attempt.certs);
            opened = true;
            break;
        }
    }
    if (!opened) {
        say(reason, "the password does not open the file, or its contents do not decode");
        return 0;
    }
    // Certificates are tried in file order, skipping self-signed ones; the first certificate whose
    // public key equals a key of the file gives that key's kind.
    for (X509* cert : content.certs) {
        if (selfSigned(cert))
            continue;
        const EVP_PKEY* publicKey = X509_get0_pubkey(cert);
        if (publicKey == nullptr)
            continue;
        for (const KeyEntry& entry : content.keys)
            if (EVP_PKEY_eq(publicKey, entry.key) == 1)
                return entry.kind;
    }
    say(reason, "no certificate that is not self-signed matches a key of the file");
    return 0;
}

} // namespace kx
