// Parsing certificate bytes into the ten display fields.
#include "cert/CertParser.h"
#include "cert/ContainerWalk.h"
#include "cert/DecodedCert.h"
#include "unit/certs/TestCerts.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

using kx::CertDetails;
using kxtest::CertSpec;
using kxtest::MakeCert;
using kxtest::NameEntry;

namespace {

// Sets TZ for the test and restores it afterwards.
class ScopedTimeZone {
public:
    // Saves whether TZ was set, and its old value, before overwriting it. tzset then makes the C
    // library's local-time conversions use the new zone straight away.
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the exact earlier state. A TZ that was absent is unset again rather than set to an
    // empty string, and tzset refreshes the conversion state a second time.
    ~ScopedTimeZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells "TZ unset" apart from "TZ set to an empty value", which m_old alone cannot do.
    bool m_had = false;
    std::string m_old;
};

// A result other than kCertOk counts as a non-fatal failure. The details are still returned, so
// the caller's field checks run and show what the parser did fill.
CertDetails parse(const std::vector<uint8_t>& der) {
    CertDetails details;
    EXPECT_EQ(kx::ParseCertDetails(der.data(), static_cast<uint32_t>(der.size()), &details),
              kx::kCertOk);
    return details;
}

// Builds the long inputs for the truncation cases; times 0 gives an empty string.
std::string repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// Checks UTF-8 structure by the lead byte: below 0x80 is one byte, 110xxxxx starts two, 1110xxxx
// three, 11110xxx four. Any other lead, a stray continuation byte included, gets the marker 9 and
// fails.
bool validUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = c < 0x80         ? 0
                       : (c >> 5) == 6  ? 1
                       : (c >> 4) == 14 ? 2
                       : (c >> 3) == 30 ? 3
                                        : 9;
        // Also rejects a sequence that would run past the end. For example, a two-byte lead as the
        // last byte of a three-byte string gives i = 2 and extra = 1, and 3 >= 3 fails.
        if (extra == 9 || i + extra >= text.size())
            return false;
        // Each byte after the lead must be 10xxxxxx; the 0xC0 mask keeps only the top two bits.
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

// The spec sets names only, so validFrom and validTo come from MakeCert's default validity.
TEST(CertParser, FillsEveryFieldFromSubjectAndIssuer) {
    CertSpec spec;
    spec.subject = {{"C", "KR"},
                    {"ST", "Seoul"},
                    {"L", "Jung-gu"},
                    {"O", "Corvan Test"},
                    {"OU", "Tokens"},
                    {"CN", "Hong Gildong"},
                    {"emailAddress", "hong@example.com"}};
    spec.issuer = {{"C", "KR"}, {"O", "Corvan CA"}, {"CN", "Corvan Root"}};
    // UTC0 pins local time to UTC, so the day strings are the same on any host.
    ScopedTimeZone utc("UTC0");
    CertDetails d = parse(MakeCert(spec));
    EXPECT_EQ(d.country, "KR");
    EXPECT_EQ(d.province, "Seoul");
    EXPECT_EQ(d.locality, "Jung-gu");
    EXPECT_EQ(d.organization, "Corvan Test");
    EXPECT_EQ(d.orgUnit, "Tokens");
    EXPECT_EQ(d.subjectName, "Hong Gildong");
    EXPECT_EQ(d.email, "hong@example.com");
    EXPECT_EQ(d.issuerName, "Corvan Root");
    // No leading zeros: 7 March 2010 is 2010-3-7.
    EXPECT_EQ(d.validFrom, "2010-3-7");
    EXPECT_EQ(d.validTo, "2030-3-15");
}

// The fixture's issuer display name equals its subject's, so both read the same common name.
TEST(CertParser, CommittedFixtureParses) {
    CertDetails d = parse(kxtest::ReadFixture("full-subject.der"));
    EXPECT_EQ(d.subjectName, "Hong Gildong");
    EXPECT_EQ(d.issuerName, "Hong Gildong");
    EXPECT_EQ(d.email, "hong@example.com");
    EXPECT_EQ(d.country, "KR");
}

// Only CN is present; each other field must come back as an empty string.
TEST(CertParser, MissingAttributesGiveEmptyFields) {
    CertSpec spec;
    spec.subject = {{"CN", "Only A Name"}};
    CertDetails d = parse(MakeCert(spec));
    EXPECT_EQ(d.subjectName, "Only A Name");
    for (const std::string* field :
         {&d.country, &d.orgUnit, &d.organization, &d.locality, &d.province, &d.email})
        EXPECT_EQ(*field, "");
}

struct DisplayNameCase {
    const char* what;
    std::vector<NameEntry> name;
    std::string altName;
    std::string expected;
};

// The cases fix the priority: CN, then OU, then O, then the emailAddress attribute, then an e-mail
// alternative name, then a DNS alternative name, and finally the first value in the name. An empty
// CN is skipped as if absent.
TEST(CertParser, SimpleDisplayNameTakesTheFirstPresentInOrder) {
    const std::vector<DisplayNameCase> cases = {
        {"common name wins over the rest",
         {{"emailAddress", "e@x.org"}, {"O", "Org"}, {"OU", "Unit"}, {"CN", "Name"}},
         "",
         "Name"},
        {"first common name in RDN order", {{"CN", "First"}, {"CN", "Second"}}, "", "First"},
        {"unit before organisation", {{"O", "Org"}, {"OU", "Unit"}}, "", "Unit"},
        {"organisation before e-mail", {{"emailAddress", "e@x.org"}, {"O", "Org"}}, "", "Org"},
        {"e-mail attribute", {{"C", "DE"}, {"emailAddress", "e@x.org"}}, "", "e@x.org"},
        {"alternative e-mail", {{"C", "DE"}}, "DNS:host.example,email:alt@x.org", "alt@x.org"},
        {"alternative DNS name", {{"C", "DE"}}, "DNS:host.example", "host.example"},
        {"first value of the name", {{"C", "DE"}, {"L", "Berlin"}}, "", "DE"},
        {"empty common name is not a name", {{"CN", ""}, {"O", "Org"}}, "", "Org"},
    };
    for (const DisplayNameCase& c : cases) {
        SCOPED_TRACE(c.what);
        CertSpec subject;
        subject.subject = c.name;
        subject.subjectAltName = c.altName;
        EXPECT_EQ(parse(MakeCert(subject)).subjectName, c.expected);

        // The issuer follows the same rule with the issuer's alternative name.
        CertSpec issuer;
        // A fixed subject CN keeps the subject side from affecting the issuer result.
        issuer.subject = {{"CN", "Subject"}};
        issuer.issuer = c.name;
        issuer.issuerAltName = c.altName;
        EXPECT_EQ(parse(MakeCert(issuer)).issuerName, c.expected);
    }
}

TEST(CertParser, NonAsciiNamesArriveAsUtf8) {
    // "홍길동" as a BMPString (UTF-16BE) and Chinese in a UTF8String.
    const std::string bmp("\xD6\x4D\xAE\x38\xB3\xD9", 6);
    CertSpec spec;
    // The third element picks the attribute's string type. The parser must convert the BMPString
    // to UTF-8 for it to equal the UTF-8 literal that follows.
    spec.subject = {{"O", "北京测试公司"}, {"CN", bmp, V_ASN1_BMPSTRING}};
    CertDetails d = parse(MakeCert(spec));
    EXPECT_EQ(d.subjectName, "홍길동");
    EXPECT_EQ(d.organization, "北京测试公司");
}

// Fields are capped at 259 bytes, and a character that crosses the cap is dropped whole. 150 "é"
// make 300 bytes, and cutting at 259 would split the 130th, so 129 * 2 = 258 remain. For "한", 87 *
// 3 = 261 is too many, so 86 * 3 = 258 remain.
TEST(CertParser, LongNamesAreCutOnCharacterBoundaries) {
    struct Case {
        std::string cn;
        size_t expectedBytes;
    };
    const std::vector<Case> cases = {
        {repeat("a", 300), 259},
        {repeat("é", 150), 258},      // two-byte characters: 259 would split one
        {repeat("한", 100), 258},     // three-byte characters: 86 of them
        {"a" + repeat("한", 99), 259} // 1 + 86 * 3
    };
    for (const Case& c : cases) {
        CertSpec spec;
        // The same text in CN and OU shows the cap applies to subjectName and orgUnit alike.
        spec.subject = {{"CN", c.cn}, {"OU", c.cn}};
        CertDetails d = parse(MakeCert(spec));
        EXPECT_EQ(d.subjectName.size(), c.expectedBytes);
        EXPECT_EQ(d.orgUnit.size(), c.expectedBytes);
        // The result must be a prefix of the input, and validUtf8 confirms no partial character is
        // left at the end.
        EXPECT_EQ(d.subjectName, c.cn.substr(0, c.expectedBytes));
        EXPECT_TRUE(validUtf8(d.subjectName));
    }
}

// The explicit length 12 keeps the NUL and "After" in the value. orgUnit stops at the NUL, and the
// attribute that follows is still read.
TEST(CertParser, EmbeddedNulEndsTheField) {
    CertSpec spec;
    spec.subject = {{"OU", std::string("Before\0After", 12)}, {"CN", "Fine"}};
    CertDetails d = parse(MakeCert(spec));
    EXPECT_EQ(d.orgUnit, "Before");
    EXPECT_EQ(d.subjectName, "Fine");
}

TEST(CertParser, BrokenUtf8InANameIsABadCertificate) {
    CertSpec spec;
    spec.subject = {{"O", "Bad@@"}, {"CN", "Fine"}};
    std::vector<uint8_t> der = MakeCert(spec);
    // Turn "@@" into a cut-off two-byte sequence; the signature no longer matters.
    const std::string marker = "Bad@@";
    // Finds the O value's bytes inside the DER so they can be patched in place.
    auto at = std::search(der.begin(), der.end(), marker.begin(), marker.end());
    ASSERT_NE(at, der.end());
    // at[3] is the first '@'. A 0xC3 lead followed by '@', which is not a continuation byte, makes
    // invalid UTF-8, and the whole parse then reports kCertFailure, not just an empty field.
    at[3] = static_cast<uint8_t>(0xC3);
    CertDetails d;
    EXPECT_EQ(kx::ParseCertDetails(der.data(), static_cast<uint32_t>(der.size()), &d),
              kx::kCertFailure);
}

// Dates are turned into the zone in TZ before formatting, so one instant can fall on different
// days. In POSIX TZ strings the sign is inverted: "KST-9" is nine hours east, so 23:30 UTC becomes
// 08:30 on the next day.
TEST(CertParser, DatesAreLocalDays) {
    struct Case {
        const char* zone;
        time_t notAfter;
        const char* expected;
    };
    // 2030-06-30 23:30:00 UTC
    const time_t lateUtc = 1909092600;
    const std::vector<Case> cases = {
        {"UTC0", lateUtc, "2030-6-30"},
        {"KST-9", lateUtc, "2030-7-1"},      // east of UTC: already the next day
        {"EST5", lateUtc, "2030-6-30"},      // west of UTC: still the same day
        {"UTC0", 4102444799, "2099-12-31"},  // GeneralizedTime beyond 2049
        {"NZST-12", 1704067199, "2024-1-1"}, // 2023-12-31 23:59:59 UTC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // The zone is restored at the end of each iteration, when this object is destroyed.
        ScopedTimeZone zone(c.zone);
        CertSpec spec;
        spec.notAfter = c.notAfter;
        EXPECT_EQ(parse(MakeCert(spec)).validTo, c.expected);
    }
}

// Argument checks give kCertInvalidArg and content that does not decode gives kCertFailure. In
// every case subjectName stays "untouched", so a failure writes nothing to the output.
TEST(CertParser, RejectsBadArgumentsAndBytesWithoutTouchingTheOutput) {
    const std::vector<uint8_t> good = MakeCert(CertSpec());
    // 8193 bytes is one past the accepted size. The same filler at 8192 bytes passes the size
    // check and is refused by the decoder instead.
    std::vector<uint8_t> big(8193, 0x30);
    std::vector<uint8_t> random(600);
    // A fixed seed gives the same "random" bytes on every run.
    std::mt19937 gen(7);
    for (uint8_t& b : random)
        b = static_cast<uint8_t>(gen());
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);

    struct Case {
        const char* what;
        const uint8_t* bytes;
        uint32_t length;
        bool withOutput;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"length 0", good.data(), 0, true, kx::kCertInvalidArg},
        {"length 8193", big.data(), 8193, true, kx::kCertInvalidArg},
        {"no bytes", nullptr, 100, true, kx::kCertInvalidArg},
        {"no output", good.data(), static_cast<uint32_t>(good.size()), false, kx::kCertInvalidArg},
        {"random bytes", random.data(), static_cast<uint32_t>(random.size()), true,
         kx::kCertFailure},
        {"truncated certificate", truncated.data(), static_cast<uint32_t>(truncated.size()), true,
         kx::kCertFailure},
        {"8192 bytes of nothing", big.data(), 8192, true, kx::kCertFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CertDetails d;
        d.subjectName = "untouched";
        // A null output pointer is passed only in the "no output" case.
        EXPECT_EQ(kx::ParseCertDetails(c.bytes, c.length, c.withOutput ? &d : nullptr), c.expected);
        EXPECT_EQ(d.subjectName, "untouched");
    }
}

// MakeCertRecord copies the kind and the container name and fills details from the parser.
// applicationName is left empty, and a 10-byte input gives -1.
TEST(CertParser, MakeCertRecordKeepsKindAndContainer) {
    const std::vector<uint8_t> good = MakeCert(CertSpec());
    kx::CertRecord record;
    EXPECT_EQ(
        kx::MakeCertRecord(2, "cont-1", good.data(), static_cast<uint32_t>(good.size()), record),
        0);
    EXPECT_EQ(record.keyKind, 2);
    EXPECT_EQ(record.containerName, "cont-1");
    EXPECT_EQ(record.applicationName, "");
    EXPECT_EQ(record.details.subjectName, "Test Subject");
    EXPECT_EQ(kx::MakeCertRecord(1, "cont-1", good.data(), 10, record), -1);
}

// The decoder that leaves the public key undecoded must take and refuse exactly
// what OpenSSL's certificate decoder does, and read the same names, dates and
// extensions from it: the committed fixtures, and many damaged copies of them.
TEST(CertParser, DecodingWithoutTheKeyAgreesWithOpenSslsCertificateDecoder) {
    // The fixed seed makes the damaged copies reproducible from run to run.
    std::mt19937 random(20261213);
    size_t accepted = 0;
    for (const char* name : {"ku-none.der", "ku-ds.der", "ku-ds-nr.der", "ku-ds-nr-ke.der",
                             "ku-ke.der", "full-subject.der"}) {
        const std::vector<uint8_t> original = kxtest::ReadFixture(name);
        // Round 0 checks the undamaged fixture. Later rounds flip 1 to 3 random bits, and every
        // ninth round also cuts the bytes to a random length from 1 up to the full size.
        for (int round = 0; round < 800; ++round) {
            std::vector<uint8_t> bytes = original;
            if (round > 0) {
                for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips)
                    bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                if (round % 9 == 0)
                    bytes.resize(1 + random() % bytes.size());
            }
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            const unsigned char* cursor = bytes.data();
            // d2i_X509 moves cursor past the bytes it used. cursor minus the start is therefore
            // OpenSSL's encoded length, which must equal EncodedLength even when bytes follow the
            // certificate.
            X509* reference = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
            kx::DecodedCert decoded;
            // ASSERT stops at the first accept/refuse disagreement, because the comparisons below
            // need both sides decoded.
            ASSERT_EQ(decoded.Decode(bytes.data(), static_cast<uint32_t>(bytes.size())),
                      reference != nullptr);
            if (!reference)
                continue;
            ++accepted;
            EXPECT_EQ(decoded.EncodedLength(), static_cast<uint32_t>(cursor - bytes.data()));
            EXPECT_EQ(kx::SimpleDisplayName(decoded, false),
                      kx::SimpleDisplayName(reference, false));
            EXPECT_EQ(kx::SimpleDisplayName(decoded, true), kx::SimpleDisplayName(reference, true));
            for (const char* oid :
                 {"2.5.4.6", "2.5.4.10", "2.5.4.11", "2.5.4.7", "2.5.4.8", "1.2.840.113549.1.9.1"})
                EXPECT_EQ(kx::SubjectAttribute(decoded, oid), kx::SubjectAttribute(reference, oid));
            // ASN1_STRING_cmp compares the type and the bytes, so both the time format and the
            // value must agree.
            EXPECT_EQ(ASN1_STRING_cmp(decoded.NotBefore(), X509_get0_notBefore(reference)), 0);
            EXPECT_EQ(ASN1_STRING_cmp(decoded.NotAfter(), X509_get0_notAfter(reference)), 0);
            int criticalOurs = 0;
            int criticalTheirs = 0;
            // Both decoded key-usage objects are owned here and freed below. Freeing null is a
            // no-op in OpenSSL, so an absent extension needs no special case.
            auto* ours =
                static_cast<ASN1_BIT_STRING*>(decoded.Extension(NID_key_usage, &criticalOurs));
            auto* theirs = static_cast<ASN1_BIT_STRING*>(
                X509_get_ext_d2i(reference, NID_key_usage, &criticalTheirs, nullptr));
            EXPECT_EQ(ours != nullptr, theirs != nullptr);
            EXPECT_EQ(criticalOurs, criticalTheirs);
            if (ours && theirs) {
                EXPECT_EQ(ASN1_STRING_cmp(ours, theirs), 0);
            }
            ASN1_BIT_STRING_free(ours);
            ASN1_BIT_STRING_free(theirs);
            X509_free(reference);
        }
    }
    // Enough of the damaged copies still decode for the comparison to mean something.
    EXPECT_GT(accepted, 1000u);
}
