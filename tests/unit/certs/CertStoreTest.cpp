// The personal store and the registration and withdrawal of token certificates.
#include "platform/CertStore.h"
#include "cert/CertParser.h"
#include "cert/ContainerWalk.h"
#include "cert/RegistrationPass.h"
#include "cert/StoreRegistration.h"
#include "monitor/CertPropagation.h"
#include "monitor/CertificatePass.h"
#include "unit/certs/TestCerts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kx::CertStore;
using kx::KeyProvInfo;
using kxtest::CertSpec;
using kxtest::MakeCert;

namespace {

// kProvider is the provider name the StoreTest helpers pass unless a test gives another, and the
// name the withdrawal calls target.
constexpr const char* kProvider = kx::kRegistrationProviderName;

// One store entry flattened for comparison: the key-provider fields plus the certificate's SHA-1
// hex. For an entry without key-provider information these stay as a default KeyProvInfo leaves
// them, which the withdrawal test expects to be an empty container.
struct Entry {
    std::string container;
    std::string provider;
    uint32_t providerType;
    uint32_t keySpec;
    std::string sha1;
};

// Each test gets its own temporary folder and points KX_CERTSTORE at MY.sqlite inside it, so the
// code under test and the raw sqlite3 helpers below address the same file.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kxtest::MakeTempDir("kx-store-");
        m_path = m_dir + "/MY.sqlite";
        // Overwrite is on so a value left in the environment by anything earlier is replaced.
        setenv("KX_CERTSTORE", m_path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KX_CERTSTORE");
        std::error_code ec;
        // Some tests make the folder read-only; owner rights are given back first so remove_all
        // can delete it, and the error_code overloads keep TearDown from throwing.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_dir, ec);
    }

    // Goes through AddCertificateToStore, the registration path under test, and hands back its
    // status; 0 means registered.
    uint32_t add(const std::vector<uint8_t>& der, const char* container,
                 const char* provider = kProvider) {
        return kx::AddCertificateToStore(der.data(), static_cast<uint32_t>(der.size()), container,
                                         provider);
    }

    // Opens a fresh CertStore on each call, so it sees only what other connections have committed;
    // the pass tests rely on this.
    size_t count() {
        CertStore store;
        std::vector<int64_t> ids;
        EXPECT_EQ(store.Open(), CertStore::Ok);
        EXPECT_EQ(store.Enumerate(ids), CertStore::Ok);
        return ids.size();
    }

    // Tests index into the result by position, so they depend on Enumerate listing entries in the
    // order they were first stored.
    std::vector<Entry> entries() {
        std::vector<Entry> out;
        CertStore store;
        EXPECT_EQ(store.Open(), CertStore::Ok);
        std::vector<int64_t> ids;
        EXPECT_EQ(store.Enumerate(ids), CertStore::Ok);
        for (int64_t id : ids) {
            kx::StoreEntry entry;
            KeyProvInfo info;
            EXPECT_EQ(store.Get(id, entry), CertStore::Ok);
            CertStore::Status status = store.GetKeyProvInfo(id, info);
            // NotFound is accepted because entries can be stored without key-provider information;
            // such an entry keeps a default KeyProvInfo.
            EXPECT_TRUE(status == CertStore::Ok || status == CertStore::NotFound);
            out.push_back({info.containerName, info.providerName, info.providerType, info.keySpec,
                           entry.sha1Hex});
        }
        return out;
    }

    // Adds an entry the way another program might have written it.
    int64_t addRaw(const std::vector<uint8_t>& der, const KeyProvInfo* info) {
        CertStore store;
        EXPECT_EQ(store.Open(), CertStore::Ok);
        int64_t id = 0;
        EXPECT_EQ(store.Add(der.data(), der.size(), info, CertStore::AddAlways, &id),
                  CertStore::Ok);
        return id;
    }

    // A separate raw connection used to damage or inspect the store behind CertStore's back; the
    // ASSERT only returns from this helper, not from the test.
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    std::string fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as bytes so a test can prove a refused operation left the file
        // byte-for-byte unchanged.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_dir;
    std::string m_path;
};

} // namespace

// KeySpecFromUsage returns 0 for every fixture here. digitalSignature alone or with nonRepudiation
// gives key spec 2, and any usage that includes keyEncipherment gives 1. A certificate without the
// extension leaves the output at its incoming value, the 99 sentinel.
TEST(KeySpec, FromKeyUsage) {
    struct Case {
        const char* fixture;
        uint32_t result;
        uint32_t keySpec; // 99: left untouched
    };
    const std::vector<Case> cases = {
        {"ku-none.der", 0, 99},    {"ku-ds.der", 0, 2}, {"ku-ds-nr.der", 0, 2},
        {"ku-ds-nr-ke.der", 0, 1}, {"ku-ke.der", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::vector<uint8_t> der = kxtest::ReadFixture(c.fixture);
        uint32_t keySpec = 99;
        EXPECT_EQ(kx::KeySpecFromUsage(der.data(), static_cast<uint32_t>(der.size()), &keySpec),
                  c.result);
        EXPECT_EQ(keySpec, c.keySpec);
    }
    // Five bytes that are not a certificate: the call returns 2 and keySpec keeps its sentinel.
    const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    uint32_t keySpec = 99;
    EXPECT_EQ(kx::KeySpecFromUsage(garbage, sizeof garbage, &keySpec), 2u);
    EXPECT_EQ(keySpec, 99u);
}

// Trace: A is added twice and stays one entry; B is added twice; A again; then another certificate
// in A. That leaves three entries in first-stored order: sign in A, sign in B, plain in A.
// Uniqueness is per certificate and container, and re-registering keeps the entry's position.
TEST_F(StoreTest, RegistrationKeepsOneEntryPerContainer) {
    CertSpec spec;
    spec.keyUsage = "digitalSignature";
    const std::vector<uint8_t> sign = MakeCert(spec);
    const std::vector<uint8_t> plain = kxtest::ReadFixture("ku-none.der");

    EXPECT_EQ(add(sign, "A"), 0u);
    EXPECT_EQ(add(sign, "A"), 0u); // read again from the same container: replaced
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(add(sign, "B"), 0u); // the same certificate in another container
    EXPECT_EQ(add(sign, "B"), 0u);
    EXPECT_EQ(add(sign, "A"), 0u);
    // plain is a different certificate, so it gets its own entry in A beside sign's instead of
    // replacing it.
    EXPECT_EQ(add(plain, "A"), 0u);

    std::vector<Entry> all = entries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].container, "A");
    EXPECT_EQ(all[1].container, "B");
    EXPECT_EQ(all[0].sha1, all[1].sha1);
    EXPECT_EQ(all[0].sha1, CertStore::Sha1Hex(sign.data(), sign.size()));
    for (const Entry& e : all) {
        EXPECT_EQ(e.provider, kProvider);
        EXPECT_EQ(e.providerType, 1u);
    }
    // sign carries only digitalSignature, so key spec 2.
    EXPECT_EQ(all[0].keySpec, 2u);
    EXPECT_EQ(all[2].keySpec, 1u); // no key-usage extension: exchange
}

TEST_F(StoreTest, RegistrationRefusesBadArgumentsAndStoresNothing) {
    const std::vector<uint8_t> der = MakeCert(CertSpec());
    // One byte over 8192; the case list shows that length is refused as a bad argument.
    const std::vector<uint8_t> big(8193, 0x30);
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7};
    std::string longProvider(300, 'p');
    struct Case {
        const char* what;
        const uint8_t* bytes;
        uint32_t length;
        const char* container;
        const char* provider;
        uint32_t expected;
    };
    const uint32_t n = static_cast<uint32_t>(der.size());
    // Every argument fault returns 87. junk passes those checks and fails later as kCertFailure
    // instead, so parsing is reached only with well-formed arguments.
    const std::vector<Case> cases = {
        {"null certificate", nullptr, n, "A", kProvider, 87},
        {"length 0", der.data(), 0, "A", kProvider, 87},
        {"8193 bytes", big.data(), 8193, "A", kProvider, 87},
        {"null container", der.data(), n, nullptr, kProvider, 87},
        {"empty container", der.data(), n, "", kProvider, 87},
        {"null provider", der.data(), n, "A", nullptr, 87},
        {"empty provider", der.data(), n, "A", "", 87},
        {"not a certificate", junk.data(), 7, "A", kProvider, kx::kCertFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kx::AddCertificateToStore(c.bytes, c.length, c.container, c.provider),
                  c.expected);
    }
    // None of the refused calls left an entry behind.
    EXPECT_TRUE(entries().empty());

    // Provider names are kept to 255 bytes.
    EXPECT_EQ(add(der, "A", longProvider.c_str()), 0u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].provider, std::string(255, 'p'));
}

// Each case registers in A and then damages that row's key-provider columns. A later registration
// of the same certificate fails whether aimed at another container or at A, and the single damaged
// entry is neither replaced nor joined by a new one. The table is emptied so every case starts
// from one fresh entry.
TEST_F(StoreTest, EqualEntryWithUnreadableProviderInfoBlocksRegistration) {
    const std::vector<uint8_t> der = MakeCert(CertSpec());
    struct Case {
        const char* what;
        const char* damage;
    };
    // Damage ranges from all key-provider columns null, to one column null, to a text type and a
    // negative key spec.
    const std::vector<Case> cases = {
        {"no key-provider information", "UPDATE certs SET container = NULL, provider = NULL,"
                                        " provider_type = NULL, flags = NULL, key_spec = NULL"},
        {"half written", "UPDATE certs SET provider = NULL"},
        {"wrong type", "UPDATE certs SET provider_type = 'one'"},
        {"out of range", "UPDATE certs SET key_spec = -4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(add(der, "A"), 0u);
        sql(c.damage);
        EXPECT_EQ(add(der, "B"), kx::kCertFailure);
        EXPECT_EQ(add(der, "A"), kx::kCertFailure);
        EXPECT_EQ(count(), 1u);
        sql("DELETE FROM certs");
    }
}

// Withdrawal takes an entry only when the provider name matches exactly, case included, and the
// provider type is 1. Other types, other names, a name differing in case and entries without
// information all stay.
TEST_F(StoreTest, WithdrawalTakesOnlyTheProviderWithTypeOne) {
    const std::vector<uint8_t> a = kxtest::NumberedCert(1);
    const std::vector<uint8_t> b = kxtest::NumberedCert(2);
    const std::vector<uint8_t> c = kxtest::NumberedCert(3);
    ASSERT_EQ(add(a, "A"), 0u);
    ASSERT_EQ(add(b, "B"), 0u);
    ASSERT_EQ(add(b, "C"), 0u);
    // KeyProvInfo's field order is container, provider, provider type, flags, key spec.
    KeyProvInfo otherType{"D", kProvider, 24, 0, 1};
    KeyProvInfo otherName{"E", "Marlo Cryptographic Service Provider", 1, 0, 1};
    KeyProvInfo caseDiffers{"F", "corvan Cryptographic Service Provider 00001", 1, 0, 1};
    addRaw(c, &otherType);
    addRaw(c, &otherName);
    addRaw(c, &caseDiffers);
    addRaw(c, nullptr); // an entry without key-provider information

    // An empty provider name is refused with 87 before anything is touched.
    EXPECT_EQ(kx::RemoveProviderCertificates(""), 87);
    EXPECT_EQ(kx::RemoveProviderCertificates(kProvider), 0);
    std::vector<Entry> left = entries();
    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(left[0].container, "D");
    EXPECT_EQ(left[1].container, "E");
    EXPECT_EQ(left[2].container, "F");
    EXPECT_EQ(left[3].container, "");
    // A withdrawal that finds nothing to take still reports 0.
    EXPECT_EQ(kx::RemoveProviderCertificates(kProvider), 0); // nothing left to take
}

// C2's flags become text so its entry cannot be read. The walk takes C1, stops with an error at C2
// and never reaches C3. C1's removal stands, so withdrawal is not all-or-nothing.
TEST_F(StoreTest, WithdrawalStopsAtAnUnreadableEntry) {
    for (long i = 1; i <= 3; ++i)
        ASSERT_EQ(add(kxtest::NumberedCert(i), ("C" + std::to_string(i)).c_str()), 0u);
    sql("UPDATE certs SET flags = 'x' WHERE container = 'C2'");
    EXPECT_NE(kx::RemoveProviderCertificates(kProvider), 0);
    EXPECT_EQ(count(), 2u); // the first was withdrawn before the walk stopped
    // Flags are repaired only so entries() can read the two survivors back.
    sql("UPDATE certs SET flags = 0 WHERE container = 'C2'");
    std::vector<Entry> left = entries();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].container, "C2");
    EXPECT_EQ(left[1].container, "C3");
}

// Each case plants a file the store must refuse: random bytes, an SQLite header with junk after
// it, an unrelated database, and one with an application_id set but no certs table. Open must
// report Corrupt and stay closed, registration and withdrawal must fail, and the file must not
// change by a byte.
TEST_F(StoreTest, DamagedOrForeignStoreFilesAreReportedAndLeftAlone) {
    const std::vector<uint8_t> der = MakeCert(CertSpec());
    // A fixed seed makes the random file the same on every run.
    std::mt19937 gen(11);
    std::string random(8192, '\0');
    for (char& ch : random)
        ch = static_cast<char>(gen());
    // The 16-byte SQLite header magic, so the truncated case starts like a real database.
    std::string header = "SQLite format 3";
    header.push_back('\0');
    struct Case {
        const char* what;
        std::string content;              // written as the store file when not empty
        const char* foreignSql = nullptr; // or an SQLite database of another program
        CertStore::Status expected;
    };
    const std::vector<Case> cases = {
        {"random bytes", random, nullptr, CertStore::Corrupt},
        {"truncated database", header + std::string(100, '\x01'), nullptr, CertStore::Corrupt},
        {"another program's database", "", "CREATE TABLE notes(x TEXT)", CertStore::Corrupt},
        {"our id without our table", "", "PRAGMA application_id=1263029593; CREATE TABLE t(x)",
         CertStore::Corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first so sql() creates a new database for the foreign cases.
        std::filesystem::remove(m_path);
        if (c.foreignSql) {
            sql(c.foreignSql);
        } else {
            std::ofstream(m_path, std::ios::binary) << c.content;
        }
        const std::string before = fileBytes(m_path);
        CertStore store;
        EXPECT_EQ(store.Open(), c.expected);
        EXPECT_FALSE(store.IsOpen());
        EXPECT_EQ(add(der, "A"), kx::kCertFailure);
        EXPECT_NE(kx::RemoveProviderCertificates(kProvider), 0);
        // Equal bytes show the refusal created no schema and ran no upgrade on the foreign file.
        EXPECT_EQ(fileBytes(m_path), before);
    }
}

// The store path lies under two missing folders, which registration must create.
TEST_F(StoreTest, MissingFolderIsCreatedUnwritableOneIsReported) {
    const std::vector<uint8_t> der = MakeCert(CertSpec());
    const std::string nested = m_dir + "/deeper/still/MY.sqlite";
    setenv("KX_CERTSTORE", nested.c_str(), 1);
    // The store is private whatever the umask lets through.
    const mode_t umaskBefore = ::umask(022);
    EXPECT_EQ(add(der, "A"), 0u);
    ::umask(umaskBefore);
    EXPECT_TRUE(std::filesystem::exists(nested));
    for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
             {m_dir + "/deeper", 0700}, {m_dir + "/deeper/still", 0700}, {nested, 0600}}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, mode) << path;
    }

    // A file where the folder should be.
    std::ofstream(m_dir + "/plain") << "x";
    setenv("KX_CERTSTORE", (m_dir + "/plain/MY.sqlite").c_str(), 1);
    CertStore store;
    EXPECT_EQ(store.Open(), CertStore::CannotOpen);
    EXPECT_EQ(add(der, "A"), kx::kCertFailure);
}

// Runs body in a child without root's right to write anything, so read-only
// permissions mean what they say also when the tests run as root.
static int runUnprivileged(const std::function<int()>& body) {
    // The child drops to group and then user 65534 when it is root; the group goes first because a
    // process that has given up root can no longer change its group.
    pid_t child = fork();
    if (child == 0) {
        // 100 tells the parent the privilege drop failed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        // body's return value becomes the exit status, so it must fit in 0–255.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 101 stands for a child that did not exit normally, such as one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(StoreTest, ReadOnlyStoreRefusesChangesAndStaysWhole) {
    const std::vector<uint8_t> der = kxtest::NumberedCert(1);
    ASSERT_EQ(add(der, "A"), 0u);
    {
        // Fold the write-ahead log into the file so the folder can go read-only.
        CertStore store;
        ASSERT_EQ(store.Open(), CertStore::Ok);
        sql("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // The file and its folder both go read-only, so no journal or shared-memory file can be
    // created beside the store either.
    chmod(m_path.c_str(), 0444);
    chmod(m_dir.c_str(), 0555);
    const std::string before = fileBytes(m_path);
    const std::vector<uint8_t> other = kxtest::NumberedCert(2);
    // 1 means the registration was not refused; 2 means the withdrawal claimed success.
    int rc = runUnprivileged([&] {
        if (kx::AddCertificateToStore(other.data(), static_cast<uint32_t>(other.size()), "B",
                                      kProvider) != kx::kCertFailure)
            return 1;
        if (kx::RemoveProviderCertificates(kProvider) == 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Rights come back before the file is read again and before TearDown removes it.
    chmod(m_dir.c_str(), 0755);
    chmod(m_path.c_str(), 0644);
    EXPECT_EQ(fileBytes(m_path), before);
    // The single entry from before is all there is.
    EXPECT_EQ(entries().size(), 1u);
}

// A store of the first schema gains the uri column with its entries kept; a
// copy that cannot be written is read as it is. New registrations carry URIs.
TEST_F(StoreTest, VersionOneStoreGainsTheUriColumn) {
    // Hex text of the DER for the X'…' blob literal in the hand-built INSERT.
    const std::vector<uint8_t> der = kxtest::NumberedCert(1);
    std::string hex;
    for (uint8_t b : der) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    // Builds a first-schema store by hand: a certs table without a uri column, user_version 1, and
    // one entry in container Old with key spec 2.
    sql("CREATE TABLE certs (id INTEGER PRIMARY KEY AUTOINCREMENT, der BLOB NOT NULL,"
        " sha1 TEXT NOT NULL, container TEXT, provider TEXT, provider_type INTEGER,"
        " flags INTEGER, key_spec INTEGER); CREATE INDEX certs_sha1 ON certs(sha1);"
        "PRAGMA application_id=1264078169; PRAGMA user_version=1;"
        "INSERT INTO certs (der, sha1, container, provider, provider_type, flags, key_spec)"
        " VALUES (X'" +
        hex + "', '" + CertStore::Sha1Hex(der.data(), der.size()) + "', 'Old', 'P', 1, 0, 2);");
    // Reads user_version over its own connection, returning -1 when no row comes back.
    auto version = [&] {
        sqlite3* db = nullptr;
        sqlite3_open(m_path.c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
        const int v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return v;
    };

    // With the store read-only, Open must still succeed and read the old entry with an empty uri
    // rather than trying to upgrade it.
    chmod(m_path.c_str(), 0444);
    chmod(m_dir.c_str(), 0555);
    const int rc = runUnprivileged([&] {
        CertStore store;
        std::vector<int64_t> ids;
        kx::StoreEntry entry;
        if (store.Open() != CertStore::Ok || store.Enumerate(ids) != CertStore::Ok ||
            ids.size() != 1)
            return 1;
        if (store.Get(ids[0], entry) != CertStore::Ok || entry.der != der || !entry.uri.empty())
            return 2;
        return 0;
    });
    chmod(m_dir.c_str(), 0755);
    chmod(m_path.c_str(), 0644);
    EXPECT_EQ(rc, 0);
    // The read-only open left the schema at version 1.
    EXPECT_EQ(version(), 1) << "a store that cannot be written stays as it was";

    const std::string uri = "pkcs11:token=T;id=%01;object=New;type=cert";
    const std::vector<uint8_t> other = kxtest::NumberedCert(2);
    // A writable registration carrying a URI upgrades the store to version 2, keeping the old
    // entry and its key-provider information.
    ASSERT_EQ(kx::AddCertificateToStore(other.data(), static_cast<uint32_t>(other.size()), "New",
                                        kProvider, uri.c_str()),
              0u);
    EXPECT_EQ(version(), 2);
    CertStore store;
    ASSERT_EQ(store.Open(), CertStore::Ok);
    std::vector<int64_t> ids;
    ASSERT_EQ(store.Enumerate(ids), CertStore::Ok);
    ASSERT_EQ(ids.size(), 2u);
    kx::StoreEntry entry;
    KeyProvInfo info;
    ASSERT_EQ(store.Get(ids[0], entry), CertStore::Ok);
    EXPECT_EQ(entry.der, der);
    EXPECT_TRUE(entry.uri.empty());
    ASSERT_EQ(store.GetKeyProvInfo(ids[0], info), CertStore::Ok);
    EXPECT_EQ(info.containerName, "Old");
    EXPECT_EQ(info.keySpec, 2u);
    ASSERT_EQ(store.Get(ids[1], entry), CertStore::Ok);
    EXPECT_EQ(entry.uri, uri);
    // Registering the same certificate again without a URI clears the old one.
    store.Close();
    ASSERT_EQ(add(other, "New"), 0u);
    ASSERT_EQ(store.Open(), CertStore::Ok);
    // ids[1] still finds the entry, so re-registering updated it in place and cleared its uri
    // instead of deleting and re-adding it.
    ASSERT_EQ(store.Get(ids[1], entry), CertStore::Ok);
    EXPECT_TRUE(entry.uri.empty());
}

// Two threads and one child process each register 40 certificates of their own in their own
// containers, and also re-register the shared certificate in container shared after each one.
// Every call must succeed, leaving 3 × 40 + 1 = 121 entries, one per container.
TEST_F(StoreTest, ThreadsAndAnotherProcessRegisterAtOnceWithoutLoss) {
    constexpr long kEach = 40;
    const std::vector<uint8_t> shared = kxtest::NumberedCert(9999);
    auto work = [&](long first) {
        int failures = 0;
        for (long i = first; i < first + kEach; ++i) {
            std::vector<uint8_t> der = kxtest::NumberedCert(i);
            failures += add(der, ("C" + std::to_string(i)).c_str()) != 0;
            // All three also keep registering one certificate of one container.
            failures += add(shared, "shared") != 0;
        }
        return failures;
    };
    // Fork before any thread starts.
    pid_t child = fork();
    if (child == 0)
        _exit(work(2 * kEach) == 0 ? 0 : 1);
    int failures[2] = {0, 0};
    std::thread first([&] { failures[0] = work(0); });
    std::thread second([&] { failures[1] = work(kEach); });
    first.join();
    second.join();
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);

    std::vector<Entry> all = entries();
    EXPECT_EQ(all.size(), static_cast<size_t>(3 * kEach + 1));
    std::set<std::string> containers;
    for (const Entry& e : all)
        containers.insert(e.container);
    // As many distinct containers as entries: the shared container holds one entry despite 120
    // racing registrations.
    EXPECT_EQ(containers.size(), all.size());
}

TEST_F(StoreTest, ProcessesMeetingAtAStoreThatDoesNotExistYetAllRegister) {
    // Several programs (or the manager's two threads) may be the first to touch the
    // store at once: every one of them must register, none may take the store
    // being created for a foreign file, and the store ends in WAL mode.
    constexpr int kRounds = 12;
    constexpr int kProcesses = 6;
    std::vector<std::vector<uint8_t>> certs;
    for (int k = 0; k < kProcesses; ++k)
        certs.push_back(kxtest::NumberedCert(100 + k));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = m_dir + "/round" + std::to_string(round) + "/MY.sqlite";
        setenv("KX_CERTSTORE", path.c_str(), 1);
        // Children block reading the gate pipe; closing the last write end makes every read return
        // at end-of-file together.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int k = 0; k < kProcesses; ++k) {
            pid_t child = fork();
            if (child == 0) {
                // A child's own copy of the write end must be closed, or its read would never see
                // end-of-file.
                close(gate[1]);
                char byte;
                (void)!read(gate[0], &byte, 1); // returns at once when the parent closes it
                _exit(add(certs[k], ("C" + std::to_string(k)).c_str()) == 0 ? 0 : 1);
            }
            children.push_back(child);
        }
        close(gate[0]);
        close(gate[1]); // all children start together
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // All six registrations landed in the one store.
        EXPECT_EQ(count(), static_cast<size_t>(kProcesses));

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        // The racing creators must leave the store in WAL journal mode.
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    // Points KX_CERTSTORE back at the fixture's own file.
    setenv("KX_CERTSTORE", m_path.c_str(), 1);
}

// The child registers new certificates without end across the seven containers K0–K6. The parent
// polls until 20 entries are visible, then kills it mid-stream with SIGKILL.
TEST_F(StoreTest, ProcessKilledWhileRegisteringLeavesAWholeStore) {
    // The child registers without end; the parent kills it once entries appear.
    pid_t child = fork();
    if (child == 0) {
        for (long i = 0;; ++i) {
            std::vector<uint8_t> der = kxtest::NumberedCert(i);
            kx::AddCertificateToStore(der.data(), static_cast<uint32_t>(der.size()),
                                      ("K" + std::to_string(i % 7)).c_str(), kProvider);
        }
    }
    for (;;) {
        CertStore store;
        std::vector<int64_t> ids;
        if (store.Open() == CertStore::Ok && store.Enumerate(ids) == CertStore::Ok &&
            ids.size() >= 20)
            break;
        // A 2 ms pause between polls, each through a fresh connection.
        usleep(2000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // integrity_check yields the single row "ok" only when the database file is sound.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    // Every entry is complete: decodable bytes, matching digest, readable info.
    CertStore store;
    ASSERT_EQ(store.Open(), CertStore::Ok);
    std::vector<int64_t> ids;
    ASSERT_EQ(store.Enumerate(ids), CertStore::Ok);
    EXPECT_GE(ids.size(), 20u);
    for (int64_t id : ids) {
        kx::StoreEntry entry;
        KeyProvInfo info;
        ASSERT_EQ(store.Get(id, entry), CertStore::Ok);
        // Each entry's stored digest matches its bytes, and the bytes still parse as a
        // certificate.
        EXPECT_EQ(entry.sha1Hex, CertStore::Sha1Hex(entry.der.data(), entry.der.size()));
        kx::CertDetails details;
        EXPECT_EQ(kx::ParseCertDetails(entry.der.data(), static_cast<uint32_t>(entry.der.size()),
                                       &details),
                  kx::kCertOk);
        EXPECT_EQ(store.GetKeyProvInfo(id, info), CertStore::Ok);
    }
    // And it takes further registrations and withdrawals.
    std::vector<uint8_t> more = kxtest::NumberedCert(-1);
    EXPECT_EQ(add(more, "after"), 0u);
    // Every entry was registered under kProvider, so withdrawal empties the store.
    EXPECT_EQ(kx::RemoveProviderCertificates(kProvider), 0);
    EXPECT_TRUE(entries().empty());
}

// With the blocker's provider nulled, its certificate cannot be registered again. Inside one
// RegistrationPass the other two registrations succeed while the blocked one fails. Other
// connections see none of it until the pass ends, after which both new entries are committed and
// the failure is undone alone.
TEST_F(StoreTest, APassIsSeenWholeAndAFailingRegistrationInItIsUndoneAlone) {
    const std::vector<uint8_t> blocked = kxtest::NumberedCert(1);
    const std::vector<uint8_t> first = kxtest::NumberedCert(2);
    const std::vector<uint8_t> second = kxtest::NumberedCert(3);
    ASSERT_EQ(add(blocked, "X"), 0u);
    sql("UPDATE certs SET provider = NULL"); // its equal certificates cannot be registered
    {
        kx::RegistrationPass pass;
        EXPECT_EQ(add(first, "A"), 0u);
        // The failure is reported without aborting the rest of the pass.
        EXPECT_EQ(add(blocked, "Y"), kx::kCertFailure);
        EXPECT_EQ(add(second, "B"), 0u);
        // A repeat inside the same pass still succeeds and adds nothing, as the final three
        // entries show.
        EXPECT_EQ(add(second, "B"), 0u);
        // Other connections see nothing of the pass before it ends.
        EXPECT_EQ(count(), 1u);
    }
    // The blocking entry is as it was (mended here only to be read back).
    sql("UPDATE certs SET provider = 'Mended' WHERE provider IS NULL");
    // The blocker stays first, with A and B after it, as stored.
    const std::vector<Entry> list = entries();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].container, "X");
    EXPECT_EQ(list[0].provider, "Mended");
    EXPECT_EQ(list[1].container, "A");
    EXPECT_EQ(list[2].container, "B");
}

// The child opens a pass, registers 20 certificates, signals the parent and waits. The parent
// kills it, and none of the pass's work may survive; only the entry committed before it remains.
TEST_F(StoreTest, ProcessKilledInThePassLeavesTheStoreAsBefore) {
    ASSERT_EQ(add(kxtest::NumberedCert(100), "before"), 0u);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        kx::RegistrationPass pass;
        for (long i = 0; i < 20; ++i) {
            std::vector<uint8_t> der = kxtest::NumberedCert(i);
            if (kx::AddCertificateToStore(der.data(), static_cast<uint32_t>(der.size()), "K",
                                          kProvider) != 0)
                _exit(1);
        }
        (void)!write(ready[1], "x", 1);
        pause(); // killed here, with the pass still open
        _exit(0);
    }
    // With its own write end closed, the parent's read returns 0 if the child dies without
    // writing, failing the assert instead of hanging.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child's registrations failed";
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    std::vector<Entry> list = entries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].container, "before");
    // The store takes the next pass.
    {
        // A new pass after the killed one commits normally, so nothing left by the dead process
        // blocks it.
        kx::RegistrationPass pass;
        EXPECT_EQ(add(kxtest::NumberedCert(1), "K"), 0u);
    }
    // The earlier entry and the new pass's entry.
    EXPECT_EQ(count(), 2u);
}

// Registering into A must write only when the stored state differs from the wanted single matching
// entry. An exact match leaves the database untouched, while a different provider, key spec or
// flags, a duplicate row in A, or an entry only in B each cause a write. Afterwards exactly one
// matching entry is in A.
TEST_F(StoreTest, ARegistrationThatChangesNothingWritesNothing) {
    const std::vector<uint8_t> der = MakeCert(CertSpec());
    KeyProvInfo same{"A", kProvider, 1, 0, 1};
    struct Case {
        const char* what;
        std::vector<KeyProvInfo> stored; // entries of the certificate before
        bool written;
        size_t after;
    };
    // The twice case collapses two rows in A to one, and the other-container case ends with
    // entries in both A and B.
    const std::vector<Case> cases = {
        {"already registered", {same}, false, 1},
        {"other provider", {{"A", "Other Provider", 1, 0, 1}}, true, 1},
        {"other key specification", {{"A", kProvider, 1, 0, 2}}, true, 1},
        {"other flags", {{"A", kProvider, 1, 7, 1}}, true, 1},
        {"twice for the container", {same, same}, true, 1},
        {"another container only", {{"B", kProvider, 1, 0, 1}}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const KeyProvInfo& info : c.stored)
            addRaw(der, &info);
        // The observer opens before the registration so its data_version baseline predates any
        // write; the value changes only when another connection commits a change.
        sqlite3* observer = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &observer), SQLITE_OK);
        auto dataVersion = [&] {
            sqlite3_stmt* stmt = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(observer, "PRAGMA data_version", -1, &stmt, nullptr),
                      SQLITE_OK);
            EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            const int64_t version = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
            return version;
        };
        const int64_t before = dataVersion();
        EXPECT_EQ(add(der, "A"), 0u);
        EXPECT_EQ(dataVersion() != before, c.written);
        sqlite3_close(observer);
        const std::vector<Entry> list = entries();
        EXPECT_EQ(list.size(), c.after);
        bool found = false;
        for (const Entry& e : list)
            found = found || (e.container == "A" && e.provider == kProvider && e.keySpec == 1 &&
                              e.providerType == 1);
        EXPECT_TRUE(found);
        // Emptied so every case starts from only its own planted entries.
        sql("DELETE FROM certs");
    }
}
