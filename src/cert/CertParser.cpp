// Certificate parsing with OpenSSL: display names, attributes and local dates.
#include "cert/CertParser.h"

#include "cert/DecodedCert.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace kx {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every return path of the helpers below.
struct ObjectDeleter {
    void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
};
struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// Any ASN.1 string kind as UTF-8; invalid encodings give empty text.
std::string utf8Text(const ASN1_STRING* value) {
    if (!value)
        return std::string();
    unsigned char* out = nullptr;
    // ASN1_STRING_to_UTF8 allocates the output buffer and returns a negative length on failure;
    // the buffer must be released with OPENSSL_free once it has been copied.
    int length = ASN1_STRING_to_UTF8(&out, value);
    if (length < 0 || !out)
        return std::string();
    std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    // Text stops at an embedded NUL, as it would in a C buffer.
    return text.substr(0, text.find('\0'));
}

// An index out of range gives a null entry and so empty text.
std::string entryText(const X509_NAME* name, int index) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    return entry ? utf8Text(X509_NAME_ENTRY_get_data(entry)) : std::string();
}

// The first non-empty value of the attribute in RDN order.
std::string firstByObject(const X509_NAME* name, const ASN1_OBJECT* object) {
    if (!name || !object)
        return std::string();
    // Each call returns the next matching index after the previous one, or -1 when none is left.
    // Empty values are skipped, so for two commonName entries, the first empty and the second
    // "Alice", the result is "Alice".
    for (int index = X509_NAME_get_index_by_OBJ(name, object, -1); index >= 0;
         index = X509_NAME_get_index_by_OBJ(name, object, index)) {
        std::string text = entryText(name, index);
        if (!text.empty())
            return text;
    }
    return std::string();
}

std::string firstByNid(const X509_NAME* name, int nid) {
    return firstByObject(name, OBJ_nid2obj(nid));
}

// The extensions' alternative name (subject or issuer, by nid) as display text.
std::string altName(const STACK_OF(X509_EXTENSION) * extensions, int nid) {
    // X509V3_get_d2i yields null when the extension is absent or cannot be decoded; the stack is
    // freed on return.
    std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, nid, nullptr, nullptr)));
    if (!names)
        return std::string();
    // Email entries are searched before DNS entries, so an email entry wins even when a DNS entry
    // comes earlier in the extension.
    for (int wanted : {GEN_EMAIL, GEN_DNS}) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
            const GENERAL_NAME* general = sk_GENERAL_NAME_value(names.get(), i);
            if (general->type != wanted)
                continue;
            std::string text = utf8Text(general->d.ia5);
            if (!text.empty())
                return text;
        }
    }
    return std::string();
}

// ASN1_TIME_to_tm yields UTC fields, and timegm turns them into an instant without applying the
// local time zone. It returns false on a null or unparsable time.
bool instantOf(const ASN1_TIME* time, time_t& utc) {
    struct tm broken = {};
    if (!time || ASN1_TIME_to_tm(time, &broken) != 1)
        return false;
    utc = timegm(&broken);
    return true;
}

// The simple display name of a name, with the certificate's extensions for its
// alternative name.
std::string displayName(const X509_NAME* name, const STACK_OF(X509_EXTENSION) * extensions,
                        bool issuer) {
    // Fallback order: commonName, unit, organisation, then the email attribute; then the
    // alternative name; then the first non-empty entry of any kind; otherwise empty text.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        std::string text = firstByNid(name, nid);
        if (!text.empty())
            return text;
    }
    std::string text = altName(extensions, issuer ? NID_issuer_alt_name : NID_subject_alt_name);
    if (!text.empty())
        return text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        text = entryText(name, i);
        if (!text.empty())
            return text;
    }
    return std::string();
}

std::string attribute(const X509_NAME* subject, const char* oid) {
    if (!subject || !oid)
        return std::string();
    // With no_name set to 1, only dotted numeric OIDs are accepted; an unknown text gives a null
    // object, which firstByObject answers with empty text.
    std::unique_ptr<ASN1_OBJECT, ObjectDeleter> object(OBJ_txt2obj(oid, 1));
    return firstByObject(subject, object.get());
}

} // namespace

// On success d2i_X509 advances the cursor past the DER, so *used gets the bytes consumed and any
// trailing data can be told apart. *used is left unchanged on failure, and the caller owns the
// returned certificate.
X509* DecodeCertificate(const uint8_t* bytes, uint32_t length, uint32_t* used) {
    if (!bytes || length == 0)
        return nullptr;
    const unsigned char* cursor = bytes;
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    if (cert && used)
        *used = static_cast<uint32_t>(cursor - bytes);
    return cert;
}

std::string SimpleDisplayName(X509* cert, bool issuer) {
    if (!cert)
        return std::string();
    return displayName(issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert),
                       X509_get0_extensions(cert), issuer);
}

std::string SimpleDisplayName(const DecodedCert& cert, bool issuer) {
    if (!cert.IsValid())
        return std::string();
    return displayName(issuer ? cert.Issuer() : cert.Subject(), cert.Extensions(), issuer);
}

std::string SubjectAttribute(X509* cert, const char* oid) {
    return cert ? attribute(X509_get_subject_name(cert), oid) : std::string();
}

std::string SubjectAttribute(const DecodedCert& cert, const char* oid) {
    return attribute(cert.Subject(), oid);
}

// The date is local, so the same instant can show a different day in another time zone. Month and
// day are not zero-padded, so a single-digit month gives one digit.
std::string LocalDateText(time_t utc) {
    struct tm local = {};
    if (!localtime_r(&utc, &local))
        return std::string();
    char text[128] = {};
    std::snprintf(text, sizeof text, "%d-%d-%d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return text;
}

uint32_t ParseCertDetails(const uint8_t* bytes, uint32_t length, CertDetails* details) {
    // Empty input or input longer than kCertMaxLength is refused as a bad argument before any
    // decoding; a decode failure gives kCertFailure instead.
    if (!bytes || !details || length < 1 || length > kCertMaxLength)
        return kCertInvalidArg;
    DecodedCert cert;
    if (!cert.Decode(bytes, length))
        return kCertFailure;
    return ParseCertDetails(cert, details);
}

uint32_t ParseCertDetails(const DecodedCert& cert, CertDetails* details) {
    time_t from = 0;
    time_t to = 0;
    // Both validity dates must convert, otherwise a certificate that decoded still fails.
    if (!cert.IsValid() || !instantOf(cert.NotBefore(), from) || !instantOf(cert.NotAfter(), to))
        return kCertFailure;
    // With null details, a certificate that passed the checks returns kCertOk, so this overload
    // also serves as a validity check alone.
    if (!details)
        return kCertOk;

    // The fields are filled in a local value and moved in at the end; every field is cut by
    // FitCertText to at most kCertTextMax bytes.
    CertDetails parsed;
    parsed.subjectName = FitCertText(SimpleDisplayName(cert, false));
    parsed.organization = FitCertText(SubjectAttribute(cert, "2.5.4.10"));
    parsed.orgUnit = FitCertText(SubjectAttribute(cert, "2.5.4.11"));
    parsed.locality = FitCertText(SubjectAttribute(cert, "2.5.4.7"));
    parsed.province = FitCertText(SubjectAttribute(cert, "2.5.4.8"));
    parsed.country = FitCertText(SubjectAttribute(cert, "2.5.4.6"));
    parsed.issuerName = FitCertText(SimpleDisplayName(cert, true));
    parsed.email = FitCertText(SubjectAttribute(cert, "1.2.840.113549.1.9.1"));
    parsed.validFrom = FitCertText(LocalDateText(from));
    parsed.validTo = FitCertText(LocalDateText(to));
    *details = std::move(parsed);
    return kCertOk;
}

} // namespace kx
