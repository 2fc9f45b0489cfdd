// PKCS #12 parsing with OpenSSL. The key kind is not part of what
// PKCS12_parse returns, so the key bags are walked once more for their
// attributes.
#include "Pkcs12Reader.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace tksim {

namespace {

OSSL_PROVIDER* g_legacy = nullptr; // kept loaded for the life of the process

void loadLegacyOnce() {
    // Many .pfx files in the field still use RC2/3DES bags; the legacy
    // provider reads them. Fallback to the default provider is kept.
    static std::once_flag once;
    // The last argument keeps the default provider available as a fallback. If loading fails,
    // g_legacy stays null and reading goes on with what is already loaded.
    std::call_once(once, [] { g_legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1); });
}

uint32_t kindOfKeyInfo(const PKCS8_PRIV_KEY_INFO* p8) {
    const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS8_pkey_get0_attrs(p8);
    // A key without a key usage attribute, or with one not held as a bit string, counts as an
    // exchange key.
    int at = X509at_get_attr_by_NID(attrs, NID_key_usage, -1);
    if (at < 0)
        return TK_KEY_EXCHANGE;
    X509_ATTRIBUTE* attr = X509at_get_attr(attrs, at);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (value == nullptr || value->type != V_ASN1_BIT_STRING)
        return TK_KEY_EXCHANGE;
    const ASN1_BIT_STRING* bits = value->value.bit_string;
    return Pkcs12Reader::keyKindFromUsage(ASN1_STRING_get0_data(bits),
                                          static_cast<size_t>(ASN1_STRING_length(bits)));
}

// Kind of the first key bag found; exchange when none carries a usage.
uint32_t keyKindOf(PKCS12* p12, const char* pass) {
    // Stops at the first key bag found. A plain key bag is read directly, and a shrouded bag is
    // decrypted with pass first. A shrouded bag that does not decrypt does not count as found, so
    // the search goes on to later bags.
    uint32_t kind = TK_KEY_EXCHANGE;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr)
        return kind;
    bool found = false;
    for (int i = 0; i < sk_PKCS7_num(safes) && !found; ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // Only plain data and password-encrypted safes are unpacked; any other content type yields
        // no bags and is passed over.
        int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            bags = PKCS12_unpack_p7encdata(p7, pass, -1);
        for (int j = 0; bags != nullptr && j < sk_PKCS12_SAFEBAG_num(bags) && !found; ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            int bagNid = PKCS12_SAFEBAG_get_nid(bag);
            if (bagNid == NID_keyBag) {
                kind = kindOfKeyInfo(PKCS12_SAFEBAG_get0_p8inf(bag));
                found = true;
            } else if (bagNid == NID_pkcs8ShroudedKeyBag) {
                PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, -1);
                if (p8 != nullptr) {
                    kind = kindOfKeyInfo(p8);
                    PKCS8_PRIV_KEY_INFO_free(p8);
                    found = true;
                }
            }
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return kind;
}

// Two-pass DER encoding: a null output pointer measures, then the sized buffer is filled. Zero or
// a negative length gives an empty vector.
template <typename T, int (*Encode)(const T*, unsigned char**)>
std::vector<uint8_t> derOf(const T* object) {
    int length = Encode(object, nullptr);
    if (length <= 0)
        return {};
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    Encode(object, &p);
    return der;
}

int encodeX509(const X509* x, unsigned char** out) {
    return i2d_X509(x, out);
}
// Converts to PKCS #8 on each call, so derOf's two calls each build and free their own structure.
int encodeKey(const EVP_PKEY* k, unsigned char** out) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
    if (p8 == nullptr)
        return -1;
    int length = i2d_PKCS8_PRIV_KEY_INFO(p8, out);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return length;
}

} // namespace

uint32_t Pkcs12Reader::keyKindFromUsage(const uint8_t* bits, size_t length) {
    // The data excludes the unused-bits octet. Example: {0x80} or {0x80, 0x00} is digital
    // signature alone, so signature. {0xA0} also has key encipherment, so exchange.
    if (bits == nullptr || length == 0 || bits[0] != 0x80)
        return TK_KEY_EXCHANGE;
    for (size_t i = 1; i < length; ++i)
        if (bits[i] != 0)
            return TK_KEY_EXCHANGE;
    return TK_KEY_SIGNATURE;
}

TK_RV Pkcs12Reader::read(const uint8_t* data, size_t length, const char* password,
                         Pkcs12Content& out) {
    // d2i_PKCS12 takes a long length, so longer input is refused before the cast.
    if (data == nullptr || length == 0 || length > 0x7FFFFFFF)
        return TK_ERR_PKCS12_DATA;
    loadLegacyOnce();
    const unsigned char* p = data;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(length));
    if (p12 == nullptr)
        return TK_ERR_PKCS12_DATA;

    // An empty password may have been written as an empty string or as none.
    const char* pass = password != nullptr ? password : "";
    if (PKCS12_mac_present(p12)) {
        if (PKCS12_verify_mac(p12, pass, -1) != 1) {
            // An empty password may have been encoded as an absent one, so the MAC is tried once
            // more with a null password. If that matches, pass stays null for the parsing below.
            if (*pass == '\0' && PKCS12_verify_mac(p12, nullptr, 0) == 1) {
                pass = nullptr;
            } else {
                PKCS12_free(p12);
                return TK_ERR_PKCS12_PASSWORD;
            }
        }
    }

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    TK_RV rv = TK_OK;
    if (PKCS12_parse(p12, pass, &key, &cert, &ca) != 1) {
        // Without a MAC a wrong password only shows when the bags do not decrypt.
        rv = PKCS12_mac_present(p12) ? TK_ERR_PKCS12_DATA : TK_ERR_PKCS12_PASSWORD;
    } else if (key == nullptr) {
        rv = TK_ERR_PKCS12_DATA;
    } else {
        if (cert == nullptr || X509_check_private_key(cert, key) != 1) {
            // PKCS12_parse pairs by local key id; fall back to the public key.
            X509_free(cert);
            cert = nullptr;
            for (int i = 0; i < sk_X509_num(ca); ++i) {
                X509* candidate = sk_X509_value(ca, i);
                if (X509_check_private_key(candidate, key) == 1) {
                    // The match is duplicated because the ca stack and everything in it are freed
                    // at the end, independently of cert.
                    cert = X509_dup(candidate);
                    break;
                }
            }
        }
        if (cert == nullptr) {
            rv = TK_ERR_PKCS12_DATA;
        } else {
            Pkcs12Content content;
            // Re-walks the bags with the same pass that verified the MAC, so shrouded bags decrypt
            // as in PKCS12_parse.
            content.keyKind = keyKindOf(p12, pass);
            content.certificate = derOf<X509, encodeX509>(cert);
            content.privateKey = derOf<EVP_PKEY, encodeKey>(key);
            // out is assigned only when both encodings succeed; on every failure it is left as the
            // caller passed it.
            if (content.certificate.empty() || content.privateKey.empty())
                rv = TK_ERR_PKCS12_DATA;
            else
                out = std::move(content);
        }
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    return rv;
}

} // namespace tksim
