// The token walks and the certificate pass against the real virtual-token
// middleware, with tokens prepared by tksim, registering into a private store.
#include "cert/CertParser.h"
#include "cert/ContainerWalk.h"
#include "cert/StoreRegistration.h"
#include "monitor/CertPropagation.h"
#include "monitor/CertificatePass.h"
#include "monitor/DeviceMonitor.h"
#include "monitor/InsertChecks.h"
#include "monitor/PfxImport.h"
#include "platform/CertStore.h"
#include "support/ScopedConfigValue.h"
#include "token/TokenLibrary.h"
#include "unit/SimHarness.h"
#include "unit/certs/TestCerts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

using kx::CertRecord;
using kxtest::CertSpec;

namespace {

// The two readers that TearDown always empties. Tests that also use "Virtual Reader 2" remove that
// one themselves.
constexpr const char* kReader0 = "Virtual Reader 0";
constexpr const char* kReader1 = "Virtual Reader 1";

// One store entry, flattened. Container, provider and keySpec come from the key provider info, and
// subject is the display name parsed from the stored DER.
struct StoreRow {
    std::string container;
    std::string provider;
    uint32_t keySpec;
    std::string subject;
};

class CertPassTest : public ::testing::Test {
protected:
    // Points TKSIM_DIR and KX_CERTSTORE into a fresh temporary directory, so the simulated readers
    // and the store belong to this test alone. The library comes from the executable's directory
    // with an empty system place, and Load must return 1 before any test body runs.
    void SetUp() override {
        m_dir = kxtest::MakeTempDir("kx-certpass-");
        setenv("TKSIM_DIR", (m_dir + "/readers").c_str(), 1);
        setenv("KX_CERTSTORE", (m_dir + "/MY.sqlite").c_str(), 1);
        m_library = std::make_unique<kx::TokenLibrary>("libtkmw_a.so",
                                                       kx::TokenLibrary::ExecutableDirectory(), "");
        ASSERT_EQ(m_library->Load(), 1);
    }
    void TearDown() override {
        // Return codes are ignored, since a reader may already be empty.
        for (const char* reader : {kReader0, kReader1})
            tksim({"remove", reader});
        unsetenv("KX_CERTSTORE");
        std::filesystem::remove_all(m_dir);
    }

    kx::FunctionTable& table() { return m_library->Table(); }

    static int tksim(const std::vector<std::string>& args) {
        return kxtest::SimHarness::tksim(args);
    }

    // A certificate file with the given common name and key usage.
    std::string certFile(const std::string& cn, const std::string& usage, long serial,
                         time_t notAfter = 1899763200) {
        CertSpec spec;
        spec.subject = {{"CN", cn}};
        spec.keyUsage = usage;
        spec.serial = serial;
        spec.notAfter = notAfter;
        std::vector<uint8_t> der = kxtest::MakeCert(spec);
        std::string path = m_dir + "/" + cn + ".der";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()),
                   static_cast<std::streamsize>(der.size()));
        return path;
    }

    // Container with the certificates given as {kind, common name}; flags set last.
    void container(const std::string& token, const std::string& app, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& certs,
                   const char* flags) {
        // Each "sign" certificate gets digitalSignature usage and any other kind gets
        // keyEncipherment. An ASSERT failure here returns from this helper only, not from the
        // test.
        ASSERT_EQ(tksim({"container", "add", token, app, name}), 0);
        for (const auto& [kind, cn] : certs) {
            const std::string usage = kind == "sign" ? "digitalSignature" : "keyEncipherment";
            ASSERT_EQ(tksim({"cert", token, app, name, "--kind", kind, "--der",
                             certFile(cn, usage, ++m_serial)}),
                      0);
        }
        ASSERT_EQ(tksim({"container", "flags", token, app, name, flags}), 0);
    }

    std::string token(const std::string& name, const std::vector<std::string>& apps) {
        std::string path = m_dir + "/" + name + ".tok";
        // The token needs no PIN and gets one --app argument pair per application. EXPECT is used
        // because the function returns a value.
        std::vector<std::string> args{"create", path, "--pin-required", "0"};
        for (const std::string& app : apps) {
            args.push_back("--app");
            args.push_back(app);
        }
        EXPECT_EQ(tksim(args), 0);
        return path;
    }

    // On a failed connect the handle stays 0 and a failed expectation is recorded.
    TK_HANDLE connect(const char* reader) {
        TK_HANDLE device = 0;
        EXPECT_EQ(table().TK_ConnectDev(reader, &device), TK_OK);
        return device;
    }

    std::vector<StoreRow> store() {
        std::vector<StoreRow> rows;
        // A new CertStore is opened on each call so rows show what was stored. An open failure
        // gives an empty list, and rows keep Enumerate's order, which the tests index into.
        kx::CertStore store;
        if (store.Open() != kx::CertStore::Ok)
            return rows;
        std::vector<int64_t> ids;
        store.Enumerate(ids);
        for (int64_t id : ids) {
            kx::StoreEntry entry;
            kx::KeyProvInfo info;
            store.Get(id, entry);
            store.GetKeyProvInfo(id, info);
            kx::CertDetails details;
            kx::ParseCertDetails(entry.der.data(), static_cast<uint32_t>(entry.der.size()),
                                 &details);
            rows.push_back(
                {info.containerName, info.providerName, info.keySpec, details.subjectName});
        }
        return rows;
    }

    // Each record becomes "application/container/kind/subject" for whole-list comparison.
    static std::vector<std::string> describe(const std::vector<CertRecord>& list) {
        std::vector<std::string> out;
        for (const CertRecord& r : list)
            out.push_back(r.applicationName + "/" + r.containerName + "/" +
                          std::to_string(r.keyKind) + "/" + r.details.subjectName);
        return out;
    }

    std::string m_dir;
    std::unique_ptr<kx::TokenLibrary> m_library;
    // Grows with every certificate, so serials start at 1. MisreportingTokens also uses it to give
    // each case's token a new file name.
    long m_serial = 0;
};

} // namespace

TEST_F(CertPassTest, PageWalkOrderAndRegistration) {
    const std::string t = token("two-apps", {"APP1", "APP2"});
    // The walk lists records by application, then by container, and within "both" the kind-2 sign
    // record comes before the kind-1 exchange one. The container with flags "0" yields no record.
    container(t, "APP1", "both", {{"sign", "S1"}, {"exchange", "E1"}}, "30003");
    container(t, "APP1", "flagless", {{"sign", "Hidden"}}, "0");
    container(t, "APP1", "certbits", {{"exchange", "E2"}}, "2");
    container(t, "APP2", "second", {{"sign", "S3"}}, "20000");
    ASSERT_EQ(tksim({"insert", t, kReader0}), 0);

    std::vector<CertRecord> list;
    EXPECT_EQ(kx::LoadDeviceCerts(table(), connect(kReader0), list), 1);
    EXPECT_EQ(describe(list), (std::vector<std::string>{"APP1/both/2/S1", "APP1/both/1/E1",
                                                        "APP1/certbits/1/E2", "APP2/second/2/S3"}));
    // Each read registered its certificate under its container with the key
    // specification of its key usage.
    std::vector<StoreRow> rows = store();
    ASSERT_EQ(rows.size(), 4u);
    for (const StoreRow& row : rows)
        EXPECT_EQ(row.provider, kx::kRegistrationProviderName);
    EXPECT_EQ(rows[0].subject, "S1");
    // Key usage decides keySpec: digitalSignature S1 gives 2 and keyEncipherment E1 gives 1.
    EXPECT_EQ(rows[0].keySpec, 2u);
    EXPECT_EQ(rows[1].subject, "E1");
    EXPECT_EQ(rows[1].keySpec, 1u);

    // Reading again changes nothing in the store.
    list.clear();
    // A second walk registers the same certificates again without adding rows.
    EXPECT_EQ(kx::LoadDeviceCerts(table(), connect(kReader0), list), 1);
    EXPECT_EQ(store().size(), 4u);
}

TEST_F(CertPassTest, MisreportingTokens) {
    struct Case {
        const char* what;
        const char* fault;
        int result;
        std::vector<std::string> records;
    };
    // With a zero signature length the whole "both" container is lost, E1 included, yet the walk
    // returns 1. A container count that runs short gives -1 but keeps the records already read.
    const std::vector<Case> cases = {
        {"signature length query answers 0", "misreport.sign_len_zero=1", 1, {"APP1/exch/1/E2"}},
        {"container list longer than its count",
         "misreport.container_count=1",
         -1,
         {"APP1/both/2/S1", "APP1/both/1/E1"}},
        {"certificate bytes that do not decode", "misreport.garbage_cert=1", 1, {}},
        {"reading fails", "fail.TK_ReadCert=0x88000001", 1, {}},
        {"empty first application", "misreport.empty_first_app=1", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string t = token(std::string("fault-") + std::to_string(m_serial), {"APP1"});
        container(t, "APP1", "both", {{"sign", "S1"}, {"exchange", "E1"}}, "30003");
        container(t, "APP1", "exch", {{"exchange", "E2"}}, "3");
        ASSERT_EQ(tksim({"set", t, c.fault}), 0);
        ASSERT_EQ(tksim({"insert", t, kReader0}), 0);
        std::vector<CertRecord> list;
        EXPECT_EQ(kx::LoadDeviceCerts(table(), connect(kReader0), list), c.result);
        EXPECT_EQ(describe(list), c.records);
        // The store holds exactly the listed records, so only records that reach the list are
        // registered.
        EXPECT_EQ(store().size(), c.records.size());
        // Empties the reader and withdraws the provider's entries, so the next case counts from
        // zero.
        tksim({"remove", kReader0});
        kx::RemoveProviderCertificates(kx::kRegistrationProviderName);
    }
}

TEST_F(CertPassTest, InsertionWalkReadsTheFirstConnectableTokenByKeyBits) {
    const std::string first = token("first", {"APP1"});
    container(first, "APP1", "keys", {{"sign", "K1"}, {"exchange", "K2"}}, "10001");
    container(first, "APP1", "certs-only", {{"sign", "C1"}}, "20000");
    const std::string second = token("second", {"APP1"});
    container(second, "APP1", "other", {{"sign", "O1"}}, "30000");
    ASSERT_EQ(tksim({"insert", first, kReader1}), 0);
    ASSERT_EQ(tksim({"insert", second, "Virtual Reader 2"}), 0);

    // Reader 0 is empty, so the token in Reader 1 is read. Only its "keys" container registers
    // (K1, K2); "certs-only" and the token in Reader 2 add nothing.
    EXPECT_EQ(kx::ScanFirstReaderCerts(table()), 1);
    std::vector<StoreRow> rows = store();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].subject, "K1");
    EXPECT_EQ(rows[1].subject, "K2");
    tksim({"remove", "Virtual Reader 2"});
}

// A token plugged in beside others registers its own certificates, at the
// start-up enumeration and at its insertion alike.
TEST_F(CertPassTest, InsertionPassWalksTheTokenJustConnected) {
    const char* kReader2 = "Virtual Reader 2";
    const std::string a = token("a", {"APP1"});
    container(a, "APP1", "ca", {{"sign", "A1"}}, "30000");
    const std::string b = token("b", {"APP1"});
    container(b, "APP1", "cb", {{"exchange", "B1"}}, "3");
    const std::string c = token("c", {"APP1"});
    container(c, "APP1", "cc", {{"sign", "C1"}}, "30000");
    ASSERT_EQ(tksim({"insert", a, kReader0}), 0);
    ASSERT_EQ(tksim({"insert", b, kReader1}), 0);

    // The callback drops every posted code. EnsureReady enumerates both inserted tokens, and each
    // is registered.
    kx::DeviceMonitor monitor(*m_library, [](QObject*, uint32_t) {});
    ASSERT_TRUE(monitor.EnsureReady());
    ASSERT_EQ(monitor.DeviceCount(), 2);
    auto subjects = [this] {
        std::set<std::string> names;
        for (const StoreRow& row : store())
            names.insert(row.subject);
        return names;
    };
    EXPECT_EQ(subjects(), (std::set<std::string>{"A1", "B1"}));

    ASSERT_EQ(tksim({"insert", c, kReader2}), 0);
    // Only the new token is walked; A1 and B1 stay, and C1 is added.
    EXPECT_EQ(monitor.OnTokenInserted(kReader2), 1);
    EXPECT_EQ(subjects(), (std::set<std::string>{"A1", "B1", "C1"}));
    tksim({"remove", kReader2});
}

TEST_F(CertPassTest, RemovalWithdrawsEveryTokensEntriesAndOnlyThose) {
    const std::string a = token("a", {"APP1"});
    container(a, "APP1", "ca", {{"sign", "A1"}}, "30000");
    const std::string b = token("b", {"APP1"});
    container(b, "APP1", "cb", {{"exchange", "B1"}}, "3");
    ASSERT_EQ(tksim({"insert", a, kReader0}), 0);
    ASSERT_EQ(tksim({"insert", b, kReader1}), 0);
    // An entry of the provider the monitor names itself (string 102) stays.
    std::vector<uint8_t> foreign = kxtest::NumberedCert(77);
    // A certificate stored under a different provider name; 0 means it was added.
    ASSERT_EQ(kx::AddCertificateToStore(foreign.data(), static_cast<uint32_t>(foreign.size()), "x",
                                        "Marlo Cryptographic Service Provider"),
              0u);

    std::vector<uint32_t> posted;
    kx::DeviceMonitor monitor(*m_library, [&](QObject*, uint32_t code) { posted.push_back(code); });
    ASSERT_TRUE(monitor.EnsureReady());
    ASSERT_EQ(monitor.DeviceCount(), 2);
    // Each insertion pass registered its own token; the page reads the second again.
    std::vector<CertRecord> list;
    // Reading token b through the page re-registers B1 without a new row: A1, B1 and the foreign
    // entry make 3.
    kx::LoadDeviceCerts(table(), monitor.Devices()[1].handle, list);
    ASSERT_EQ(store().size(), 3u);

    ASSERT_EQ(tksim({"remove", kReader0}), 0);
    // Removing one token withdraws both tokens' entries, and only the foreign provider's row
    // stays.
    EXPECT_EQ(monitor.OnTokenRemoved(kReader0), 1);
    std::vector<StoreRow> rows = store();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].provider, "Marlo Cryptographic Service Provider");

    // They come back when the staying token is read again.
    list.clear();
    // After the removal, Devices()[0] is the token still inserted, and reading it brings B1 back.
    kx::LoadDeviceCerts(table(), monitor.Devices()[0].handle, list);
    EXPECT_EQ(store().size(), 2u);

    // Re-registration withdraws only string 102's provider and marks every token.
    monitor.ReregisterAll();
    rows = store();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subject, "B1");
    EXPECT_EQ(monitor.Devices()[0].certListStale, 1);
    // CheckDevice answers true both for a listed handle and for an unknown one.
    EXPECT_TRUE(monitor.CheckDevice(monitor.Devices()[0].handle));
    EXPECT_TRUE(monitor.CheckDevice(12345)); // not listed
    EXPECT_TRUE(monitor.RegisterOtherDevices(monitor.Devices()[0].handle));
}

TEST_F(CertPassTest, PassesResetTheReminderCounters) {
    const std::string t = token("t", {"APP1"});
    container(t, "APP1", "c", {{"sign", "S"}}, "30000");
    ASSERT_EQ(tksim({"insert", t, kReader0}), 0);
    kx::DeviceMonitor monitor(*m_library, [](QObject*, uint32_t) {});
    // For both the insertion and the other pass, counters set beforehand to non-zero values are
    // zeroed, and the pass returns true.
    for (bool insertion : {true, false}) {
        kx::GetReminderCounters().expiredCount = 3;
        kx::GetReminderCounters().validCount = 4;
        EXPECT_TRUE(kx::CertificatePass(table(), monitor, insertion, kReader0));
        EXPECT_EQ(kx::GetReminderCounters().expiredCount, 0);
        EXPECT_EQ(kx::GetReminderCounters().validCount, 0);
    }
}

TEST_F(CertPassTest, CheckCertificateCountsAndRegisters) {
    const std::string t = token("t", {"APP1"});
    container(t, "APP1", "c", {{"sign", "Old"}}, "30000");
    ASSERT_EQ(tksim({"insert", t, kReader0}), 0);
    TK_HANDLE device = connect(kReader0);
    kx::ReminderCounters& counters = kx::GetReminderCounters();
    counters.Reset();
    // Arguments are kind and container. Only the kind-2 certificate in "c" is found, counted and
    // registered, so one count and one store row result.
    kx::CheckCertificate(table(), device, 2, "c");
    kx::CheckCertificate(table(), device, 1, "c"); // no exchange certificate: not counted
    kx::CheckCertificate(table(), device, 2, "missing");
    EXPECT_EQ(counters.expiredCount + counters.expiringCount + counters.validCount, 1);
    EXPECT_EQ(store().size(), 1u);
}

TEST_F(CertPassTest, ReminderSwitchOnCountsTheConnectedTokensCertificates) {
    const time_t now = time(nullptr);
    const std::string t = token("t", {"APP1"});
    // The three certificates expire 10 days ahead, 40 days ago and 400 days ahead, and each lands
    // in a different counter.
    ASSERT_EQ(tksim({"cert", t, "APP1", "soon", "--kind", "sign", "--der",
                     certFile("Soon", "digitalSignature", 1, now + 10 * 86400)}),
              0);
    ASSERT_EQ(tksim({"cert", t, "APP1", "gone", "--kind", "exchange", "--der",
                     certFile("Gone", "keyEncipherment", 2, now - 40 * 86400)}),
              0);
    ASSERT_EQ(tksim({"cert", t, "APP1", "later", "--kind", "sign", "--der",
                     certFile("Later", "digitalSignature", 3, now + 400 * 86400)}),
              0);
    ASSERT_EQ(tksim({"insert", t, kReader0}), 0);
    kx::DeviceMonitor monitor(*m_library, [](QObject*, uint32_t) {});
    // The pass works on the monitor's connection, so it must be set before the call.
    monitor.connection = connect(kReader0);

    kxtest::ScopedConfigValue reminder(20010004, 1);
    kx::ReminderCounters& counters = kx::GetReminderCounters();
    EXPECT_TRUE(kx::CertificatePass(table(), monitor, true, kReader0));
    EXPECT_EQ(counters.expiredCount, 1);
    EXPECT_EQ(counters.expiringCount, 1);
    EXPECT_EQ(counters.validCount, 1);
    EXPECT_GT(counters.expiringDays, 0);
    EXPECT_LT(counters.expiringDays, 30);

    // A container list longer than its count ends the pass with false.
    ASSERT_EQ(tksim({"set", t, "misreport.container_count=1"}), 0);
    EXPECT_FALSE(kx::CertificatePass(table(), monitor, true, kReader0));
}

// Container names beyond the 512 bytes first offered: the middleware answers
// with the size it needs and is asked again, so the insertion pass, the page
// walk and the import's name list see every container.
TEST_F(CertPassTest, ManyContainersAreReadWhole) {
    const int kContainers = 20;
    const std::string t = token("many", {"APP1"});
    std::set<std::string> expected;
    // Counts each name plus one terminating byte, starting from 1. That is 29 + 1 = 30 bytes per
    // name, and 20 * 30 + 1 = 601 bytes in all.
    size_t listBytes = 1;
    for (int i = 0; i < kContainers; ++i) {
        const std::string name = "Container with a long name " + std::to_string(10 + i);
        container(t, "APP1", name, {{"sign", "S" + std::to_string(i)}}, "30000");
        expected.insert(name);
        listBytes += name.size() + 1;
    }
    // Makes sure the names really exceed the first 512-byte offer, or the retry would never run.
    ASSERT_GT(listBytes, 512u);
    ASSERT_EQ(tksim({"insert", t, kReader0}), 0);
    kx::DeviceMonitor monitor(*m_library, [](QObject*, uint32_t) {});
    monitor.connection = connect(kReader0);

    kxtest::ScopedConfigValue reminder(20010004, 1);
    EXPECT_TRUE(kx::CertificatePass(table(), monitor, true, kReader0));
    EXPECT_EQ(store().size(), expected.size()) << "the insertion registers every certificate";
    // Every certificate carries the default future expiry, so all 20 count as valid.
    EXPECT_EQ(kx::GetReminderCounters().validCount, kContainers);

    std::vector<CertRecord> list;
    EXPECT_EQ(kx::LoadDeviceCerts(table(), monitor.connection, list), 1);
    std::set<std::string> walked;
    for (const CertRecord& record : list)
        walked.insert(record.containerName);
    EXPECT_EQ(walked, expected);

    // Both the name list and its reported count must cover all 20 containers.
    const kx::PfxImport::Containers names =
        kx::PfxImport(table(), monitor.connection).ListContainers();
    EXPECT_EQ(std::set<std::string>(names.names.begin(), names.names.end()), expected);
    EXPECT_EQ(names.count, static_cast<uint32_t>(kContainers));
}
