// Certificate generation with OpenSSL for tksim. With an issuer subject the
// certificate is signed by a throw-away CA key, so the token holds a
// certificate that is not self-signed (as real ones are).
#include "CertMaker.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tksim {

namespace {

// Adapts an OpenSSL free function into a unique_ptr deleter. Every early return in make then
// releases the keys, certificate and names built so far.
template <typename T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

// "/C=KR/O=Org/CN=Name" -> X509_NAME; "\/" keeps a slash inside a value.
NamePtr parseSubject(const std::string& text, std::string& error) {
    // Splits the text after the leading slash at each unescaped slash, and a backslash takes the
    // next character literally. Example: "/O=A\/B/CN=X" gives the parts "O=A/B" and "CN=X". A
    // trailing slash, or a lone "/", leaves an empty part, which fails the '=' check below.
    NamePtr name(X509_NAME_new());
    if (text.empty() || text[0] != '/') {
        error = "subject must look like /C=../O=../CN=..";
        return nullptr;
    }
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            current += text[++i];
        } else if (text[i] == '/') {
            parts.push_back(current);
            current.clear();
        } else {
            current += text[i];
        }
    }
    parts.push_back(current);
    for (const std::string& part : parts) {
        size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "bad subject part: " + part;
            return nullptr;
        }
        std::string field = part.substr(0, eq);
        std::string value = part.substr(eq + 1);
        // The field is looked up by OpenSSL short or long name. A length of -1 means the value is
        // measured up to its NUL, and location -1 with set 0 appends each part as its own RDN in
        // the given order.
        if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) != 1) {
            error = "unknown subject field or bad value: " + part;
            return nullptr;
        }
    }
    return name;
}

// The context names the issuer and subject certificates for extensions that derive their value.
// Subject key identifier "hash" is taken from the certificate's public key, so make sets the key
// before adding extensions.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool setTime(ASN1_TIME* target, const std::string& text) {
    return ASN1_TIME_set_string_X509(target, text.c_str()) == 1;
}

// Gets the size with a null output first, then encodes into a buffer of that size. On any failure
// it returns an empty vector, which make reports as failure.
std::vector<uint8_t> keyDer(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    std::vector<uint8_t> der;
    if (p8 == nullptr)
        return der;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    if (n > 0) {
        der.resize(static_cast<size_t>(n));
        unsigned char* p = der.data();
        i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    return der;
}

} // namespace

bool CertMaker::make(const CertRequest& request, MadeCert& out, std::string& error) {
    // The bit range is checked before any subject parsing or key generation, so a bad size costs
    // no RSA work.
    if (request.bits < 1024 || request.bits > 8192) {
        error = "key size must be between 1024 and 8192 bits";
        return false;
    }
    NamePtr subject = parseSubject(request.subject, error);
    if (!subject)
        return false;
    NamePtr issuerName;
    if (!request.issuerSubject.empty()) {
        issuerName = parseSubject(request.issuerSubject, error);
        if (!issuerName)
            return false;
    }
    KeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(request.bits)));
    // The CA key is generated only when an issuer subject is given and is always 2048 bits,
    // whatever request.bits says. Only the subject key leaves this function.
    KeyPtr caKey(issuerName ? EVP_RSA_gen(2048) : nullptr);
    if (!key || (issuerName && !caKey)) {
        error = "key generation failed";
        return false;
    }
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    BIGNUM* serial = BN_new();
    // Takes 64 random bits with the top bit forced to one, so every serial is exactly 64 bits long
    // and positive.
    BN_rand(serial, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    X509_set_subject_name(cert.get(), subject.get());
    // With no issuer subject, the issuer name repeats the subject, which marks the certificate as
    // self-issued.
    X509_set_issuer_name(cert.get(), issuerName ? issuerName.get() : subject.get());
    X509_set_pubkey(cert.get(), key.get());

    if (request.notBefore.empty())
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    else if (!setTime(X509_getm_notBefore(cert.get()), request.notBefore)) {
        error = "bad --not-before (YYYYMMDDHHMMSSZ): " + request.notBefore;
        return false;
    }
    if (!request.notAfter.empty()) {
        if (!setTime(X509_getm_notAfter(cert.get()), request.notAfter)) {
            error = "bad --not-after (YYYYMMDDHHMMSSZ): " + request.notAfter;
            return false;
        }
    } else {
        // An omitted notAfter is counted from notBefore, not from now. notBefore is read back into
        // a struct tm and turned into UTC seconds with timegm, then request.days is added.
        // Example: an explicit notBefore with days 3650 gives a notAfter 3650 days after that
        // time.
        time_t base = 0;
        const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
        struct tm tmBase {};
        if (ASN1_TIME_to_tm(nb, &tmBase) == 1)
            base = timegm(&tmBase);
        if (X509_time_adj_ex(X509_getm_notAfter(cert.get()), request.days, 0, &base) == nullptr) {
            error = "bad validity";
            return false;
        }
    }

    X509* issuerCert = cert.get();
    if (!addExtension(cert.get(), issuerCert, NID_basic_constraints, "CA:FALSE") ||
        !addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash")) {
        error = "cannot add extensions";
        return false;
    }
    // Neither an empty list nor "none" adds a key usage extension. Any other list is marked
    // critical: "digitalSignature,keyEncipherment" becomes
    // "critical,digitalSignature,keyEncipherment".
    if (!request.keyUsage.empty() && request.keyUsage != "none" &&
        !addExtension(cert.get(), issuerCert, NID_key_usage, "critical," + request.keyUsage)) {
        error = "bad key usage list: " + request.keyUsage;
        return false;
    }
    // The certificate is signed with the CA key when one was made, otherwise with its own key.
    if (X509_sign(cert.get(), caKey ? caKey.get() : key.get(), EVP_sha256()) <= 0) {
        error = "signing failed";
        return false;
    }
    int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0) {
        error = "encoding failed";
        return false;
    }
    out.certificate.resize(static_cast<size_t>(n));
    unsigned char* p = out.certificate.data();
    i2d_X509(cert.get(), &p);
    out.privateKey = keyDer(key.get());
    return !out.privateKey.empty();
}

} // namespace tksim
