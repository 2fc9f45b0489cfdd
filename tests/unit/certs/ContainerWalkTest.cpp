// The token walks against a middleware that answers in hostile ways: never a read
// or write out of bounds, never an allocation the answer dictates, and a broken
// certificate simply yields no record.
#include "cert/ContainerWalk.h"
#include "monitor/InsertChecks.h"
#include "platform/CertStore.h"
#include "support/FakeTable.h"
#include "support/ScopedConfigValue.h"
#include "support/StoreEntries.h"
#include "text/ConfigKeys.h"
#include "token/FunctionTable.h"
#include "unit/certs/TestCerts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

// What the fake middleware answers.
struct Fake {
    // Copied into the application buffer by writeRaw, so its embedded NULs and any missing
    // terminator reach the walk as they are.
    std::string apps;       // raw bytes written into the application buffer
    std::string containers; // raw bytes written into the container buffer
    uint32_t containerCount = 8;
    // Non-zero: the container list needs this many bytes, and a smaller buffer
    // gets "does not fit" with the need (UINT32_MAX + 1 stands for a need that
    // is always one more than offered).
    uint64_t containerNeed = 0;
    // Counts EnumContainer calls, so the retry test can see how often the list was asked for.
    int containerCalls = 0;
    // The reader list, as a well-behaved middleware answers it: a list that does
    // not fit gets "does not fit" with its size.
    std::string readers{"R0\0R1\0R2\0\0", 10};
    uint32_t readerCount = 3;
    std::string tokenReader = "R1"; // the one reader with a token
    // The union of the 0x10001 key-pair bits and the 0x20002 certificate bits used in the tests
    // below.
    uint32_t flags = 0x30003;
    uint32_t queryLength = 0;   // 0: the certificate's real length
    uint32_t claimedLength = 0; // 0: the certificate's real length
    std::vector<uint8_t> cert;
    std::vector<std::string> log;
};
// Copies at most the offered capacity but always reports the full raw size. A caller can therefore
// be told of more bytes than its buffer holds. For example, 300 raw bytes into a 256-byte buffer
// copy 256 and set the size to 300.
void writeRaw(const std::string& raw, char* out, uint32_t* size) {
    // Honours the capacity like a careless but not malicious library would: it
    // fills the buffer to the brim, terminators or not.
    size_t n = std::min<size_t>(raw.size(), *size);
    std::memcpy(out, raw.data(), n);
    *size = static_cast<uint32_t>(raw.size());
}

// Scripts `table` to answer from `fake` and log to it.
void script(kxtest::FakeTable& table, Fake& fake) {
    // Always succeeds and always reports one application, whatever was written.
    table.EnumApplication = [&fake](TK_HANDLE, char* names, uint32_t* size, uint32_t* count) {
        writeRaw(fake.apps, names, size);
        *count = 1;
        return TK_RV{TK_OK};
    };
    table.OpenApplication = [&fake](TK_HANDLE, const char* name, TK_HANDLE* app) {
        fake.log.push_back(std::string("open ") + name);
        *app = 7;
        return TK_RV{TK_OK};
    };
    table.CloseApplication = [&fake](TK_HANDLE) {
        fake.log.push_back("close");
        return TK_RV{TK_OK};
    };
    // A containerNeed above 0xFFFFFFFF turns into the offered size plus one on every call, so no
    // buffer ever fits. A need of 0 never exceeds the size, so the list is written at once.
    table.EnumContainer = [&fake](TK_HANDLE, char* names, uint32_t* size, uint32_t* count) {
        ++fake.containerCalls;
        const uint64_t need =
            fake.containerNeed > 0xFFFFFFFFull ? *size + 1ull : fake.containerNeed;
        if (need > *size) {
            *size = static_cast<uint32_t>(need);
            return TK_RV{TK_ERR_BUFFER_TOO_SMALL};
        }
        writeRaw(fake.containers, names, size);
        *count = fake.containerCount;
        return TK_RV{TK_OK};
    };
    table.GetContainerParam = [&fake](TK_HANDLE, const char*, uint32_t* flags) {
        *flags = fake.flags;
        return TK_RV{TK_OK};
    };
    // A null buffer is the length query. With a buffer, at most min(offered, real) bytes are
    // copied, so the fake itself never writes past the caller's buffer. The length it reports back
    // is claimedLength, which may exceed both.
    table.ReadCert = [&fake](TK_HANDLE, const char* container, uint32_t kind, uint8_t* cert,
                             uint32_t* length) {
        const uint32_t real = static_cast<uint32_t>(fake.cert.size());
        if (!cert) {
            // The kind is the last word of each log line. This is what lets
            // HostileLengthsYieldNoRecord spot an exchange-kind call by " 1".
            fake.log.push_back(std::string("query ") + container + " " + std::to_string(kind));
            *length = fake.queryLength ? fake.queryLength : real;
            return TK_RV{TK_OK};
        }
        fake.log.push_back(std::string("read ") + container + " " + std::to_string(kind));
        std::memcpy(cert, fake.cert.data(), std::min(*length, real));
        *length = fake.claimedLength ? fake.claimedLength : real;
        return TK_RV{TK_OK};
    };
    // Unlike EnumContainer, this answers a too-small buffer with the exact size the list needs and
    // writes nothing.
    table.ListReaders = [&fake](char* names, uint32_t* size, uint32_t* count) {
        if (fake.readers.size() > *size) {
            *size = static_cast<uint32_t>(fake.readers.size());
            return TK_RV{TK_ERR_BUFFER_TOO_SMALL};
        }
        writeRaw(fake.readers, names, size);
        *count = fake.readerCount;
        return TK_RV{TK_OK};
    };
    // Only tokenReader yields a device, with handle 5, which is what the "disconnect 5" checks
    // look for. Every other reader answers "no token".
    table.ConnectDev = [&fake](const char* reader, TK_HANDLE* dev) {
        fake.log.push_back(std::string("connect ") + reader);
        if (fake.tokenReader != reader)
            return TK_RV{TK_ERR_NO_TOKEN};
        *dev = 5;
        return TK_RV{TK_OK};
    };
    table.DisConnectDev = [&fake](TK_HANDLE dev) {
        fake.log.push_back("disconnect " + std::to_string(dev));
        return TK_RV{TK_OK};
    };
}

// Builds a double-NUL-terminated name list, e.g. {"C1", "C2"} gives "C1\0C2\0\0", 7 bytes, and
// {""} gives just "\0\0".
std::string multi(std::initializer_list<const char*> names) {
    std::string out;
    for (const char* name : names)
        out += std::string(name) + '\0';
    return out + '\0';
}

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kxtest::MakeTempDir("kx-walk-");
        // Points the certificate store at a file in a fresh temporary directory, so the entry
        // counts below start from a store no other test has written.
        setenv("KX_CERTSTORE", (m_dir + "/MY.sqlite").c_str(), 1);
        m_fake = Fake();
        // The lambdas capture m_fake by reference, so the fields set after this line, and those
        // changed inside each test, reach every answer.
        script(m_fakeTable, m_fake);
        m_fake.apps = multi({"APP"});
        m_fake.containers = multi({"C1", "C2"});
        m_fake.cert = kxtest::MakeCert(kxtest::CertSpec());
    }
    void TearDown() override {
        unsetenv("KX_CERTSTORE");
        std::filesystem::remove_all(m_dir);
    }
    static size_t storeEntries() { return kxtest::CountStoreEntries(); }
    std::string m_dir;
    Fake m_fake;
    kxtest::FakeTable m_fakeTable;
};

} // namespace

// Kind 2 is read before kind 1 in each container before moving to the next. Two containers times
// two kinds give four records, all from the one fake certificate.
TEST_F(WalkTest, ReadsSignatureBeforeExchangeContainerByContainer) {
    kx::FunctionTable table = m_fakeTable.table();
    std::vector<kx::CertRecord> list;
    EXPECT_EQ(kx::LoadDeviceCerts(table, 1, list), 1);
    ASSERT_EQ(list.size(), 4u);
    const std::vector<std::pair<std::string, int>> expected = {
        {"C1", 2}, {"C1", 1}, {"C2", 2}, {"C2", 1}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].containerName, expected[i].first);
        EXPECT_EQ(list[i].keyKind, expected[i].second);
        EXPECT_EQ(list[i].applicationName, "APP");
    }
    // The application is closed last, after every container was read.
    EXPECT_EQ(m_fake.log.back(), "close");
    // One certificate, two containers: one entry per container.
    EXPECT_EQ(storeEntries(), 2u);
}

// Lengths past what the walk accepts, whether announced by the query or claimed by the read, must
// produce no record, yet both walks still finish with 1.
TEST_F(WalkTest, HostileLengthsYieldNoRecord) {
    struct Case {
        const char* what;
        uint32_t queryLength;
        uint32_t claimedLength;
    };
    const std::vector<Case> cases = {
        {"length query of 100 MB", 100u << 20, 0},
        {"length query of 8193", 8193, 0},
        {"read claims more than the buffer", 0, 5000},
        {"read claims 4 GB", 0, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so the kind check below sees only this case's calls.
        m_fake.log.clear();
        m_fake.queryLength = c.queryLength;
        m_fake.claimedLength = c.claimedLength;
        kx::FunctionTable table = m_fakeTable.table();
        std::vector<kx::CertRecord> list;
        EXPECT_EQ(kx::LoadDeviceCerts(table, 1, list), 1);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(kx::ScanFirstReaderCerts(table), 1);
        // A failed signature certificate leaves the container's exchange unread.
        for (const std::string& line : m_fake.log)
            EXPECT_EQ(line.find(" 1"), std::string::npos) << line;
    }
    // No case may have stored anything, checked once across all four cases.
    EXPECT_EQ(storeEntries(), 0u);
}

// CheckCertificate adds at most one count to the shared reminder counters. It adds one only when
// it read a complete certificate.
TEST_F(WalkTest, ExpiryCheckCountsOnlyWhatItCouldRead) {
    struct Case {
        const char* what;
        bool noCert; // the length query answers 0
        uint32_t queryLength;
        uint32_t claimedLength;
        int32_t counted;
    };
    const std::vector<Case> cases = {
        {"a plain certificate", false, 0, 0, 1},
        {"length query of 0", true, 0, 0, 0},
        {"length query of 8193", false, 8193, 0, 0},
        {"length query of 4 GB", false, 0xFFFFFFFFu, 0, 0},
        {"read claims more than the buffer", false, 0, 5000, 0},
        {"read claims less than the certificate", false, 0, 40, 0},
    };
    const std::vector<uint8_t> cert = m_fake.cert;
    // The reminder switch is set to 1 while the cases run.
    kxtest::ScopedConfigValue reminderOn(kx::keys::ReminderSwitch, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty certificate makes the length query answer 0.
        m_fake.cert = c.noCert ? std::vector<uint8_t>() : cert;
        m_fake.queryLength = c.queryLength;
        m_fake.claimedLength = c.claimedLength;
        kx::FunctionTable table = m_fakeTable.table();
        kx::ReminderCounters& counters = kx::GetReminderCounters();
        // The counters are process-wide, so they are reset before each case and once more at the
        // end to keep counts from leaking between cases and tests.
        counters.Reset();
        kx::CheckCertificate(table, 7, kx::kKeyKindSignature, "C1");
        EXPECT_EQ(counters.expiredCount + counters.expiringCount + counters.validCount, c.counted);
    }
    kx::GetReminderCounters().Reset();
}

TEST_F(WalkTest, ReadClaimingLessThanTheBufferParsesOnlyThat) {
    // The buffer receives the whole certificate, but the read reports only half. The walk must
    // parse just the reported bytes, which are not a complete certificate.
    m_fake.claimedLength = static_cast<uint32_t>(m_fake.cert.size() / 2);
    kx::FunctionTable table = m_fakeTable.table();
    std::vector<kx::CertRecord> list;
    EXPECT_EQ(kx::LoadDeviceCerts(table, 1, list), 1);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(storeEntries(), 0u);
}

// writeRaw fills each buffer to capacity with no terminator inside it. The walk must stop at the
// buffer's end and take only names that end within it. Each surviving container yields two
// records, one per kind. A list that starts with an empty name ends there, so "APP" after it is
// never opened.
TEST_F(WalkTest, UnterminatedNameListsStayWithinTheirBuffers) {
    struct Case {
        const char* what;
        std::string apps;
        std::string containers;
        std::vector<std::string> expectedContainers;
    };
    const std::vector<Case> cases = {
        {"containers fill 512 bytes without a terminator",
         multi({"APP"}),
         std::string("C1\0", 3) + std::string(600, 'x'),
         {"C1", "C1"}},
        {"applications fill 256 bytes without a terminator",
         std::string("APP\0", 4) + std::string(400, 'y'),
         multi({"C1"}),
         {"C1", "C1"}},
        {"no terminator at all", std::string(300, 'z'), multi({"C1"}), {}},
        {"empty first application", multi({""}) + "APP", multi({"C1"}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_fake.apps = c.apps;
        m_fake.containers = c.containers;
        kx::FunctionTable table = m_fakeTable.table();
        std::vector<kx::CertRecord> list;
        EXPECT_EQ(kx::LoadDeviceCerts(table, 1, list), 1);
        std::vector<std::string> containers;
        for (const kx::CertRecord& record : list)
            containers.push_back(record.containerName);
        EXPECT_EQ(containers, c.expectedContainers);
    }
}

// A list that does not fit the 512 bytes offered first is asked for again
// with the size the middleware needs, within bounds.
TEST_F(WalkTest, ContainerListIsAskedAgainWithTheSizeItNeeds) {
    // Each name is 32 characters plus one or two digits plus a NUL: 10 × 34 + 30 × 35 = 1390
    // bytes, plus the final NUL, 1391, well past the 512 offered first.
    std::string many;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("A container name of some length " + std::to_string(i));
        many += names.back() + '\0';
    }
    many += '\0';
    struct Case {
        const char* what;
        uint64_t need;
        int calls;
        size_t containers;
    };
    // With the need answered, the second call fits, so there are 2 calls. A need of 0xFFFFFFFF is
    // past the walk's bound and is not asked for again, so there is 1 call. An ever-growing need
    // stops after the third call. The last two cases yield no containers.
    const std::vector<Case> cases = {
        {"the need is answered", many.size(), 2, names.size()},
        {"a need past the bound", 0xFFFFFFFFull, 1, 0},
        {"a need that always grows", 0x100000000ull, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_fake.containers = many;
        m_fake.containerCount = static_cast<uint32_t>(names.size());
        m_fake.containerNeed = c.need;
        m_fake.containerCalls = 0;
        kx::FunctionTable table = m_fakeTable.table();
        std::vector<kx::CertRecord> list;
        EXPECT_EQ(kx::LoadDeviceCerts(table, 1, list), 1);
        EXPECT_EQ(m_fake.containerCalls, c.calls);
        std::vector<std::string> walked;
        // Only signature records are kept, so each container appears once in the comparison.
        for (const kx::CertRecord& record : list)
            if (record.keyKind == kx::kKeyKindSignature)
                walked.push_back(record.containerName);
        EXPECT_EQ(walked, std::vector<std::string>(names.begin(), names.begin() + c.containers));
    }
}

TEST_F(WalkTest, ReaderListIsAskedAgainWithTheSizeItNeeds) {
    // Many readers with long names (a PKCS #11 system with several modules): the
    // token sits in the last, past the first 260 bytes of the list.
    m_fake.readers.clear();
    // Each name is 47 characters plus its digits and a NUL: 10 × 49 + 2 × 50 = 590 bytes, plus the
    // final NUL, 591. The well-behaved ListReaders reports this size when the first buffer is too
    // small.
    for (int i = 0; i < 12; ++i)
        m_fake.readers +=
            "A reader with the long description of its slot " + std::to_string(i) + '\0';
    m_fake.readers += '\0';
    m_fake.readerCount = 12;
    m_fake.tokenReader = "A reader with the long description of its slot 11";
    m_fake.flags = 0x10001;
    kx::FunctionTable table = m_fakeTable.table();
    EXPECT_EQ(kx::ScanFirstReaderCerts(table), 1);
    EXPECT_EQ(m_fake.log.back(), "disconnect 5");
    // One certificate in each of the two containers gives two store entries.
    EXPECT_EQ(storeEntries(), 2u);
}

TEST_F(WalkTest, ContainerListLongerThanItsCountStops) {
    // The list holds two names but claims one. The walk returns -1 once it meets the extra name,
    // after the first container's two records were made. The "close" and "disconnect 5" calls do
    // not come last in the log.
    m_fake.containerCount = 1;
    kx::FunctionTable table = m_fakeTable.table();
    std::vector<kx::CertRecord> list;
    EXPECT_EQ(kx::LoadDeviceCerts(table, 1, list), -1);
    ASSERT_EQ(list.size(), 2u); // the records of the first container stay
    EXPECT_NE(m_fake.log.back(), "close");

    m_fake.log.clear();
    EXPECT_EQ(kx::ScanFirstReaderCerts(table), -1);
    EXPECT_NE(m_fake.log.back(), "disconnect 5"); // the token stays connected
}

TEST_F(WalkTest, InsertionWalkTakesTheFirstReaderThatConnects) {
    m_fake.flags = 0x10001; // key pairs only: the insertion walk reads on these bits
    kx::FunctionTable table = m_fakeTable.table();
    EXPECT_EQ(kx::ScanFirstReaderCerts(table), 1);
    const std::vector<std::string> head(m_fake.log.begin(), m_fake.log.begin() + 3);
    // R0 has no token, so the walk moves on. R1 connects and its application is opened at once, so
    // R2 is never tried.
    EXPECT_EQ(head, (std::vector<std::string>{"connect R0", "connect R1", "open APP"}));
    EXPECT_EQ(m_fake.log.back(), "disconnect 5");
    EXPECT_EQ(storeEntries(), 2u);

    // Certificate bits without key bits: the page walk reads, the insertion walk not.
    m_fake.flags = 0x20002;
    m_fake.log.clear();
    EXPECT_EQ(kx::ScanFirstReaderCerts(table), 1);
    // With only certificate bits the insertion walk makes no length query at all, while
    // LoadDeviceCerts still reads both kinds in both containers.
    for (const std::string& line : m_fake.log)
        EXPECT_NE(line.rfind("query", 0), 0u) << line;
    std::vector<kx::CertRecord> list;
    EXPECT_EQ(kx::LoadDeviceCerts(table, 1, list), 1);
    EXPECT_EQ(list.size(), 4u);
}

TEST_F(WalkTest, MissingEntriesAreFailuresNotCrashes) {
    // A default-constructed table: Load and Scan return 1 with nothing read, the single reads
    // return -1 and the flags 0.
    kx::FunctionTable empty;
    std::vector<kx::CertRecord> list;
    EXPECT_EQ(kx::LoadDeviceCerts(empty, 1, list), 1);
    EXPECT_EQ(kx::ScanFirstReaderCerts(empty), 1);
    uint32_t length = 0;
    EXPECT_EQ(kx::ReadContainerCert(empty, 1, "C1", 2, nullptr, length), -1);
    EXPECT_EQ(kx::GetContainerFlags(empty, 1, "C1"), 0u);
    EXPECT_TRUE(list.empty());
}
