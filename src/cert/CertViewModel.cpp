// Decoding a certificate for the viewer.
#include "cert/CertViewModel.h"

#include "cert/CertParser.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace kx {

namespace {

// Wraps a memory BIO in a unique_ptr, so every return path of these helpers frees it.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Copies out what the memory BIO holds, while the BIO keeps owning its buffer; if nothing was
// written, the result is an empty string.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Cuts spaces, tabs and line breaks from both ends only: "  CA:TRUE\n" becomes "CA:TRUE", and text
// made only of those characters becomes empty.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \n\r\t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \n\r\t");
    return text.substr(first, last - first + 1);
}

// Writes two upper-case hex digits per byte, with the separator only between bytes: {0x0A, 0xFF}
// with ':' gives "0A:FF", and zero bytes give an empty string.
std::string hexBytes(const unsigned char* bytes, size_t length, char separator) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i > 0)
            text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// A distinguished name on one line, most significant part first as written in
// the certificate, with non-ASCII text kept as UTF-8.
std::string nameText(const X509_NAME* name) {
    Bio bio(BIO_new(BIO_s_mem()));
    // Uses the one-line form without escaping bytes above 0x7F, and converts strings to UTF-8, so
    // non-ASCII names print as readable text instead of escapes.
    const unsigned long flags =
        (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    X509_NAME_print_ex(bio.get(), name, 0, flags);
    return bioText(bio.get());
}

// Reads the parsed calendar parts back with timegm, that is as UTC; a null or unparseable time
// returns false and leaves `utc` as it was.
bool timeOf(const ASN1_TIME* time, int64_t& utc) {
    struct tm parts {};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return false;
    utc = static_cast<int64_t>(timegm(&parts));
    return true;
}

std::string extensionText(X509_EXTENSION* extension) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) {
        // An extension OpenSSL cannot describe: its bytes in hex.
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
        return hexBytes(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)),
                        ' ');
    }
    return trimmed(bioText(bio.get()));
}

// Hashes the certificate's encoding and joins the hex pairs with ':', so the 20 bytes of SHA-1
// give 59 characters; a failed digest gives an empty string.
std::string digestText(X509* cert, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, md, digest, &length) != 1)
        return {};
    return hexBytes(digest, length, ':');
}

} // namespace

std::string CertViewModel::LocalDateTimeText(int64_t utc) {
    const auto instant = static_cast<time_t>(utc);
    struct tm local {};
    // Converts in the process's time zone; an instant that localtime_r cannot convert gives an
    // empty string rather than a date.
    if (!localtime_r(&instant, &local))
        return {};
    char text[64] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

uint32_t CertViewModel::load(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0 || length > kCertMaxLength)
        return kCertInvalidArg;
    uint32_t used = 0;
    std::unique_ptr<X509, decltype(&X509_free)> holder(DecodeCertificate(bytes, length, &used),
                                                       &X509_free);
    X509* cert = holder.get();
    if (!cert)
        return kCertFailure;

    // Everything is built in a local model and moved into *this only at the end, so a failure
    // return keeps the previously loaded certificate.
    CertViewModel model;
    // `used` is the certificate's own length, so bytes after it are kept out of the DER and PEM
    // export.
    model.m_der.assign(bytes, bytes + used);
    model.m_issuedTo = SimpleDisplayName(cert, false);
    model.m_issuedBy = SimpleDisplayName(cert, true);
    int64_t from = 0;
    int64_t to = 0;
    // An unreadable time leaves the text empty; the ValidFrom and ValidTo details are still added,
    // with that empty value.
    if (timeOf(X509_get0_notBefore(cert), from))
        model.m_validFrom = LocalDateTimeText(from);
    if (timeOf(X509_get0_notAfter(cert), to))
        model.m_validTo = LocalDateTimeText(to);

    auto add = [&model](Field field, std::string value, bool critical = false) {
        model.m_details.push_back({field, std::move(value), critical});
    };
    // X509_get_version counts from 0, so a version 3 certificate, stored as 2, shows as "V3".
    add(Field::Version, "V" + std::to_string(X509_get_version(cert) + 1));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    add(Field::SerialNumber, hexBytes(ASN1_STRING_get0_data(serial),
                                      static_cast<size_t>(ASN1_STRING_length(serial)), ' '));
    add(Field::SignatureAlgorithm, OBJ_nid2ln(X509_get_signature_nid(cert)));
    add(Field::Issuer, nameText(X509_get_issuer_name(cert)));
    add(Field::Subject, nameText(X509_get_subject_name(cert)));
    add(Field::ValidFrom, model.m_validFrom);
    add(Field::ValidTo, model.m_validTo);

    // Both public-key details are left out when the key cannot be decoded; the key stays owned by
    // the certificate.
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        const int id = EVP_PKEY_get_base_id(key);
        // An EC key on prime256v1, for example, shows as "ECC (prime256v1)" when the group name
        // can be read, and as plain "ECC" otherwise.
        std::string algorithm = id == EVP_PKEY_RSA  ? "RSA"
                                : id == EVP_PKEY_EC ? "ECC"
                                                    : OBJ_nid2ln(id);
        char group[80] = {};
        size_t groupLength = 0;
        if (id == EVP_PKEY_EC &&
            EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) == 1)
            algorithm += std::string(" (") + group + ")";
        add(Field::PublicKeyAlgorithm, algorithm);
        add(Field::PublicKeySize, std::to_string(EVP_PKEY_get_bits(key)) + " bits");
    }

    // The table follows the Field order, so the details list keeps the order in which fields are
    // shown; each extension is searched from the start, so only its first occurrence is listed.
    const std::pair<int, Field> extensions[] = {
        {NID_key_usage, Field::KeyUsage},
        {NID_ext_key_usage, Field::ExtendedKeyUsage},
        {NID_subject_alt_name, Field::SubjectAltName},
        {NID_basic_constraints, Field::BasicConstraints},
        {NID_subject_key_identifier, Field::SubjectKeyId},
        {NID_authority_key_identifier, Field::AuthorityKeyId},
        {NID_crl_distribution_points, Field::CrlDistributionPoints},
        {NID_info_access, Field::AuthorityInfoAccess},
        {NID_certificate_policies, Field::CertificatePolicies},
    };
    for (const auto& [nid, field] : extensions) {
        const int at = X509_get_ext_by_NID(cert, nid, -1);
        if (at < 0)
            continue;
        X509_EXTENSION* extension = X509_get_ext(cert, at);
        add(field, extensionText(extension), X509_EXTENSION_get_critical(extension) != 0);
    }
    // Both fingerprints are always added; a digest that fails leaves its value empty.
    add(Field::Sha1Fingerprint, digestText(cert, EVP_sha1()));
    add(Field::Sha256Fingerprint, digestText(cert, EVP_sha256()));

    *this = std::move(model);
    return kCertOk;
}

bool CertViewModel::has(Field field) const {
    for (const Detail& detail : m_details)
        if (detail.field == field)
            return true;
    return false;
}

// Scans linearly and returns the first matching detail; an absent field and a present one with
// empty text both give an empty string, and has() tells the two apart.
std::string CertViewModel::value(Field field) const {
    for (const Detail& detail : m_details)
        if (detail.field == field)
            return detail.value;
    return {};
}

// The model keeps only the DER, so the certificate is decoded again to write PEM; an empty model,
// or bytes that do not decode, give an empty string.
std::string CertViewModel::pem() const {
    if (m_der.empty())
        return {};
    const unsigned char* p = m_der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(m_der.size())), &X509_free);
    if (!cert)
        return {};
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    return bioText(bio.get());
}

} // namespace kx
