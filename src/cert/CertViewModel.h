// What the certificate viewer shows of one certificate: the general facts
// (issued to, issued by, validity) and the detail fields a certificate viewer
// lists, decoded from DER, plus the certificate as PEM and DER for export.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

class CertViewModel {
public:
    // Detail fields in the order they are shown; extensions only when present.
    enum class Field {
        Version,
        SerialNumber,
        SignatureAlgorithm,
        Issuer,
        Subject,
        ValidFrom,
        ValidTo,
        PublicKeyAlgorithm,
        PublicKeySize,
        KeyUsage,
        ExtendedKeyUsage,
        SubjectAltName,
        BasicConstraints,
        SubjectKeyId,
        AuthorityKeyId,
        CrlDistributionPoints,
        AuthorityInfoAccess,
        CertificatePolicies,
        Sha1Fingerprint,
        Sha256Fingerprint,
    };
    struct Detail {
        Field field;
        std::string value;
        bool critical = false; // an extension marked critical
    };

    // 0 on success; 87 for missing bytes or a length outside 1..8192;
    // 0x88000008 when the bytes are not a certificate. Only a success changes
    // the model.
    uint32_t load(const uint8_t* bytes, uint32_t length);

    const std::string& issuedTo() const { return m_issuedTo; }
    const std::string& issuedBy() const { return m_issuedBy; }
    // Local date and time, "YYYY-MM-DD hh:mm:ss".
    const std::string& validFrom() const { return m_validFrom; }
    const std::string& validTo() const { return m_validTo; }
    const std::vector<Detail>& details() const { return m_details; }
    // The value of `field`, empty when the certificate has none.
    std::string value(Field field) const;
    bool has(Field field) const;

    // The certificate itself (without trailing bytes) as DER and as PEM text.
    const std::vector<uint8_t>& der() const { return m_der; }
    std::string pem() const;

    // A local date and time of a UTC instant, "YYYY-MM-DD hh:mm:ss".
    static std::string LocalDateTimeText(int64_t utc);

private:
    std::string m_issuedTo;
    std::string m_issuedBy;
    std::string m_validFrom;
    std::string m_validTo;
    std::vector<Detail> m_details;
    std::vector<uint8_t> m_der;
};

} // namespace kx
