// Reading PKCS #12 files for the import: the file read with its limits, and the
// key kind from the key's usage attribute, on files made by `openssl pkcs12`.
#include "cert/PfxKeyKind.h"
#include "cert/PfxFile.h"
#include "unit/certs/TestCerts.h"
#include "unit/pfx/PfxFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using kx::PfxFileStatus;
using kx::SecretText;

namespace {

// Reads a fixture and returns GetPfxKeyKind's answer for it. EXPECT_EQ rather than ASSERT lets the
// helper still return a kind when the read fails, and the failure message names the file.
int32_t kindOf(const std::string& file, const char* password, std::string* reason = nullptr) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(kx::ReadPfxFile(kxtest::PfxFixture(file), bytes), PfxFileStatus::Ok) << file;
    return kx::GetPfxKeyKind(bytes.data(), bytes.size(), SecretText(password), reason);
}

} // namespace

// Every readable fixture must give its kind with an empty reason. Every row with kind 0 must leave
// a non-empty reason: a wrong or empty password, a self-signed file, bytes that are not PKCS #12,
// or a truncated file.
TEST(PfxKeyKind, FromTheKeysUsageAttribute) {
    struct Case {
        const char* file;
        const char* password;
        int32_t kind;
    };
    // user-sig.p12 appears with three passwords, so in those rows the password alone decides
    // between 2 and 0. nopass.p12 shows that an empty password is accepted for a file made without
    // one.
    const std::vector<Case> cases = {
        {"user-sig.p12", "secret", 2},
        {"user-ex.p12", "secret", 1},
        {"user-sig-legacy.p12", "secret", 2}, // RC2/3DES need the legacy provider
        {"user-ex-legacy.p12", "secret", 1},
        {"chain-sig.p12", "secret", 2}, // the CA's certificate is skipped
        {"nonascii.p12", kxtest::kNonAsciiPassword, 2},
        {"nopass.p12", "", 1},
        // No kind: the name check then keeps its dialog open without a message.
        {"self-signed.p12", "secret", 0},
        {"user-sig.p12", "wrong", 0},
        {"user-sig.p12", "", 0},
        {"nonascii.p12", "passwrd", 0},
        {"not-p12.p12", "secret", 0},
        {"truncated.p12", "secret", 0},
    };
    for (const Case& c : cases) {
        // The trace names both file and password, because several rows share a file.
        SCOPED_TRACE(std::string(c.file) + " / " + c.password);
        std::string reason;
        EXPECT_EQ(kindOf(c.file, c.password, &reason), c.kind);
        // A non-empty reason is expected exactly when the kind is 0, and the reason is printed if
        // that does not hold.
        EXPECT_EQ(reason.empty(), c.kind != 0) << reason;
    }
}

TEST(PfxKeyKind, HostileBytesGiveNoKind) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(kx::ReadPfxFile(kxtest::PfxFixture("user-sig.p12"), bytes), PfxFileStatus::Ok);
    const SecretText password("secret");
    // Every cut and a flipped byte at every eighth position: no crash, never a kind
    // from a file whose MAC no longer holds.
    for (size_t cut = 0; cut < bytes.size(); cut += 7)
        EXPECT_EQ(kx::GetPfxKeyKind(bytes.data(), cut, password), 0) << cut;
    // Each position gets a fresh copy of the valid bytes. XOR with 0x5A always changes the byte,
    // and the original vector stays intact for the next position.
    for (size_t at = 0; at < bytes.size(); at += 8) {
        std::vector<uint8_t> copy = bytes;
        copy[at] ^= 0x5A;
        EXPECT_EQ(kx::GetPfxKeyKind(copy.data(), copy.size(), password), 0) << at;
    }
    // A null pointer with a non-zero length must still give 0.
    EXPECT_EQ(kx::GetPfxKeyKind(nullptr, 10, password), 0);
}

// By these cases, a first byte of exactly 0x80 gives 2, also when followed by a zero byte. Any
// other bit set in either byte gives 1, and so does an empty bit string. No case yields 0.
TEST(PfxKeyKind, UsageBits) {
    struct Case {
        std::vector<uint8_t> bits;
        int32_t kind;
    };
    const std::vector<Case> cases = {
        {{0x80}, 2}, {{0x80, 0x00}, 2}, {{0xC0}, 1}, {{0x10}, 1}, {{0x80, 0x80}, 1}, {{}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kx::KeyKindFromUsageBits(c.bits.data(), c.bits.size()), c.kind);
}

TEST(PfxFile, ReadsRegularFilesWithinTheLimit) {
    const std::string dir = kxtest::MakeTempDir("kx-pfxfile-");
    const std::string big = dir + "/big.p12";
    // The comma expression first creates the empty file by constructing and closing an ofstream,
    // then resize_file extends it to 100u << 20 = 104857600 bytes.
    std::filesystem::resize_file((std::ofstream(big).close(), std::filesystem::path(big)),
                                 100u << 20); // sparse
    const std::string fifo = dir + "/fifo.p12";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string limit = dir + "/limit.p12";
    // A file of exactly kPfxMaxBytes must still read Ok, so the limit is inclusive. The test also
    // expects big to lie beyond it.
    std::filesystem::resize_file((std::ofstream(limit).close(), std::filesystem::path(limit)),
                                 kx::kPfxMaxBytes);

    struct Case {
        std::string path;
        PfxFileStatus status;
        size_t size;
    };
    const std::vector<Case> cases = {
        {kxtest::PfxFixture("user-sig.p12"), PfxFileStatus::Ok, 0},
        {limit, PfxFileStatus::Ok, kx::kPfxMaxBytes},
        {big, PfxFileStatus::TooLarge, 0},
        {dir + "/missing.p12", PfxFileStatus::OpenFailed, 0},
        {dir, PfxFileStatus::OpenFailed, 0},
        {fifo, PfxFileStatus::OpenFailed, 0}, // and no wait for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The vector starts non-empty, so a failed read must be seen to clear it rather than leave
        // stale bytes.
        std::vector<uint8_t> bytes{1, 2, 3};
        std::string reason;
        EXPECT_EQ(kx::ReadPfxFile(c.path, bytes, &reason), c.status);
        if (c.status == PfxFileStatus::Ok) {
            EXPECT_TRUE(reason.empty());
            if (c.size != 0) {
                EXPECT_EQ(bytes.size(), c.size);
            }
            EXPECT_FALSE(bytes.empty());
        } else {
            EXPECT_TRUE(bytes.empty());
            EXPECT_FALSE(reason.empty());
        }
    }
    std::filesystem::remove_all(dir);
}

// size() counts UTF-8 bytes and Utf16Length() counts UTF-16 code units. "pässwörd" has two 2-byte
// letters, giving 10 bytes and 8 units. "密码" has 3 bytes per character, giving 6 bytes and 2
// units. In "a😀" the emoji takes 4 bytes and a surrogate pair, so the totals are 5 bytes and 3
// units.
TEST(SecretText, KeepsUtf8AndCountsUtf16Units) {
    struct Case {
        const char* text;
        size_t bytes;
        size_t units;
    };
    const std::vector<Case> cases = {
        {"", 0, 0}, {"secret", 6, 6}, {"pässwörd", 10, 8}, {"密码", 6, 2}, {"a😀", 5, 3},
    };
    for (const Case& c : cases) {
        SecretText secret(c.text);
        EXPECT_STREQ(secret.c_str(), c.text);
        EXPECT_EQ(secret.size(), c.bytes);
        EXPECT_EQ(secret.Utf16Length(), c.units) << c.text;
    }
    SecretText a("abc");
    // After the move the source must read as empty. After clear(), c_str() must still return a
    // valid empty string.
    SecretText b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(b.c_str(), "abc");
    b.clear();
    EXPECT_STREQ(b.c_str(), "");
}
