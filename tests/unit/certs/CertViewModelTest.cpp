// What the certificate viewer shows of the fixture certificates: every field a
// viewer lists, the extensions only where the certificate has them, RSA and EC
// keys, a long Chinese subject, and the export forms.
#include "cert/CertViewModel.h"

#include "cert/CertParser.h"
#include "unit/certs/TestCerts.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using kx::CertViewModel;
using Field = kx::CertViewModel::Field;

namespace {

// Hashes the whole DER with the given digest and prints each byte as two uppercase hex digits,
// with a colon before every byte but the first. For example, the bytes 0x0A 0xFF give "0A:FF".
// This is the form the fingerprint fields are compared against.
std::string hexDigest(const std::vector<uint8_t>& der, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, md, nullptr);
    std::string text;
    // Four bytes fit the longest piece, ":XX", plus its terminator.
    char byte[4];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i ? ":%02X" : "%02X", digest[i]);
        text += byte;
    }
    return text;
}

// Each case names a fixture, the start of its subject name, the fields whose value must contain a
// given text, and the fields the certificate must not have.
TEST(CertViewModel, FixturesShowTheirFields) {
    struct Case {
        const char* file;
        std::string issuedTo;
        // Matching is by substring, so one field may be listed several times with different parts,
        // as the subject alternative name and the authority information access are for the full
        // RSA fixture.
        std::vector<std::pair<Field, std::string>> contains; // field and a part of its value
        std::vector<Field> absent;
    };
    // Kept as UTF-8 byte strings, so the comparison with the model's text is byte for byte,
    // whatever the source file's encoding.
    const std::string zhName = "\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0"; // 张三丰
    const std::string zhOrg = "\xE5\x8C\x97\xE4\xBA\xAC\xE5\xB8\x82";  // 北京市
    // Every extension field the viewer can list. The bare EC and long Chinese fixtures must report
    // none of them, so the whole list is their absent list.
    const std::vector<Field> extensions = {Field::KeyUsage,
                                           Field::ExtendedKeyUsage,
                                           Field::SubjectAltName,
                                           Field::BasicConstraints,
                                           Field::SubjectKeyId,
                                           Field::AuthorityKeyId,
                                           Field::CrlDistributionPoints,
                                           Field::AuthorityInfoAccess,
                                           Field::CertificatePolicies};
    // clang-format off
    const std::vector<Case> cases = {
        {"viewer-rsa-full.der", "Viewer Full RSA",
         {{Field::Version, "V3"},
          {Field::SignatureAlgorithm, "sha256WithRSAEncryption"},
          {Field::Subject, "O = Corvan Test"},
          {Field::Issuer, "CN = Viewer Full RSA"},
          {Field::PublicKeyAlgorithm, "RSA"},
          {Field::PublicKeySize, "2048 bits"},
          {Field::KeyUsage, "Digital Signature, Key Encipherment"},
          {Field::ExtendedKeyUsage, "E-mail Protection"},
          {Field::SubjectAltName, "DNS:token.example.com"},
          {Field::SubjectAltName, "email:hong@example.com"},
          {Field::BasicConstraints, "CA:FALSE"},
          {Field::CrlDistributionPoints, "http://crl.example.com/ca.crl"},
          {Field::AuthorityInfoAccess, "http://ocsp.example.com/"},
          {Field::AuthorityInfoAccess, "http://ca.example.com/ca.crt"},
          {Field::CertificatePolicies, "1.2.3.4"}},
         {}},
        {"viewer-ec-bare.der", "Viewer Bare EC",
         {{Field::Version, "V1"},
          {Field::SignatureAlgorithm, "ecdsa-with-SHA256"},
          {Field::PublicKeyAlgorithm, "ECC (prime256v1)"},
          {Field::PublicKeySize, "256 bits"}},
         extensions},
        {"viewer-ec-usage.der", "Viewer Usage EC",
         {{Field::KeyUsage, "Non Repudiation"}},
         {Field::ExtendedKeyUsage, Field::SubjectAltName, Field::CrlDistributionPoints,
          Field::AuthorityInfoAccess}},
        {"viewer-zh-long.der", zhName,
         {{Field::Subject, "CN = " + zhName}, {Field::Subject, "O = " + zhOrg},
          {Field::Issuer, "OU = "}},
         extensions},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> der = kxtest::ReadFixture(c.file);
        CertViewModel model;
        // An ASSERT inside the loop returns from the whole test, so a fixture that fails to load
        // skips the remaining fixtures too.
        ASSERT_EQ(model.load(der.data(), static_cast<uint32_t>(der.size())), kx::kCertOk);
        // Only a prefix as long as the expected name is compared, so any text the model shows
        // after the name still passes.
        EXPECT_EQ(model.issuedTo().substr(0, c.issuedTo.size()), c.issuedTo);
        EXPECT_EQ(model.issuedBy(), model.issuedTo()); // all are self-signed
        EXPECT_FALSE(model.validFrom().empty());
        EXPECT_FALSE(model.validTo().empty());
        // The field lookup and the dedicated accessor must give the same text.
        EXPECT_EQ(model.value(Field::ValidFrom), model.validFrom());
        // Both fingerprints are taken over the exact bytes handed to load, so the model must hash
        // the DER it was given.
        EXPECT_EQ(model.value(Field::Sha1Fingerprint), hexDigest(der, EVP_sha1()));
        EXPECT_EQ(model.value(Field::Sha256Fingerprint), hexDigest(der, EVP_sha256()));
        EXPECT_FALSE(model.value(Field::SerialNumber).empty());
        for (const auto& [field, part] : c.contains)
            EXPECT_NE(model.value(field).find(part), std::string::npos)
                << static_cast<int>(field) << ": '" << model.value(field) << "' lacks '" << part
                << "'";
        for (Field field : c.absent)
            EXPECT_FALSE(model.has(field)) << static_cast<int>(field);
        // Only the full RSA fixture carries key identifiers. The others list both identifier
        // fields among the fields they lack.
        if (std::string(c.file) == "viewer-rsa-full.der") {
            // Self-signed: the authority's key identifier is the subject's own.
            EXPECT_FALSE(model.value(Field::SubjectKeyId).empty());
            // A substring check, not equality, because the authority key identifier's value may
            // hold more text around the bare identifier.
            EXPECT_NE(model.value(Field::AuthorityKeyId).find(model.value(Field::SubjectKeyId)),
                      std::string::npos);
        }
        // The DER export must round-trip byte for byte. For the PEM, rfind from position 0 only
        // matches at the start, which makes it a prefix check.
        EXPECT_EQ(model.der(), der);
        EXPECT_EQ(model.pem().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    }
}

// In the full RSA fixture only key usage and basic constraints are critical. Every other listed
// detail, extension or not, must be unmarked.
TEST(CertViewModel, CriticalExtensionsAreMarked) {
    const std::vector<uint8_t> der = kxtest::ReadFixture("viewer-rsa-full.der");
    CertViewModel model;
    ASSERT_EQ(model.load(der.data(), static_cast<uint32_t>(der.size())), kx::kCertOk);
    for (const CertViewModel::Detail& detail : model.details())
        EXPECT_EQ(detail.critical,
                  detail.field == Field::KeyUsage || detail.field == Field::BasicConstraints)
            << static_cast<int>(detail.field);
}

// A good certificate is loaded first, so each rejected input can be checked to leave the earlier
// content in place.
TEST(CertViewModel, BytesThatAreNoCertificateLeaveTheModelAlone) {
    const std::vector<uint8_t> good = kxtest::ReadFixture("viewer-ec-bare.der");
    CertViewModel model;
    ASSERT_EQ(model.load(good.data(), static_cast<uint32_t>(good.size())), kx::kCertOk);
    // rand is never seeded here, so it behaves as if seeded with 1 and the "random" bytes are the
    // same on every run.
    std::vector<uint8_t> random(600);
    for (auto& b : random)
        b = static_cast<uint8_t>(std::rand());
    // The first half of a valid encoding, so the DER is cut short mid-structure.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    struct Case {
        const char* what;
        const uint8_t* bytes;
        uint32_t length;
        uint32_t status;
    };
    // Null, a zero length and a length of 8193 must be refused as invalid arguments rather than as
    // parse failures. This means they are judged before any parsing. Well-formed-length garbage
    // and truncated DER reach the parser and fail there.
    const std::vector<Case> cases = {
        {"null", nullptr, 10, kx::kCertInvalidArg},
        {"length 0", good.data(), 0, kx::kCertInvalidArg},
        {"length 8193", good.data(), 8193, kx::kCertInvalidArg},
        {"random bytes", random.data(), 600, kx::kCertFailure},
        {"cut in half", cut.data(), static_cast<uint32_t>(cut.size()), kx::kCertFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(model.load(c.bytes, c.length), c.status);
        // After every rejected load the subject of the earlier certificate is still shown.
        EXPECT_EQ(model.issuedTo(), "Viewer Bare EC");
    }
}

} // namespace
