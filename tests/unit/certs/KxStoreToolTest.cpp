// The kxstore tool over a private store.
#include "cert/ContainerWalk.h"
#include "cert/StoreRegistration.h"
#include "monitor/CertPropagation.h"
#include "platform/CertStore.h"
#include "unit/certs/TestCerts.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>

namespace {

// Outcome of one run of the tool. The status is the exit code, or -1 when the pipe could not be
// opened or the process did not exit normally. The out field holds standard output only.
struct ToolRun {
    int status;
    std::string out;
};

// Runs the KX_KXSTORE binary through the shell with the arguments appended unquoted, so words in
// args become separate arguments. Standard error is sent to /dev/null, which keeps out limited to
// what the tool prints on stdout. Output is read in 512-byte chunks until end of file.
ToolRun kxstore(const std::string& args) {
    std::string command = std::string(KX_KXSTORE) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ToolRun run{-1, ""};
    if (!pipe)
        return run;
    std::array<char, 512> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.out.append(buffer.data(), n);
    // pclose returns the wait status of the shell. When the child was killed by a signal,
    // WIFEXITED is false and the run reports -1 instead of an exit code.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Reads the whole file as raw bytes. A missing file yields an empty string, because the failed
// stream gives an iterator already at its end.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary folder, with KX_CERTSTORE naming MY.sqlite inside it. The tool
// reads that variable, as the path check below shows. Entries registered in-process land in the
// same file, so tests never touch a shared store.
class KxStoreTool : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kxtest::MakeTempDir("kx-tool-");
        // Overwrite is set, and children started by popen inherit the variable.
        setenv("KX_CERTSTORE", (m_dir + "/MY.sqlite").c_str(), 1);
    }
    void TearDown() override {
        // The variable is cleared before the folder goes, so nothing later resolves to a path that
        // no longer exists.
        unsetenv("KX_CERTSTORE");
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

} // namespace

TEST_F(KxStoreTool, ListsAndExports) {
    // The path command prints the store location from KX_CERTSTORE followed by a newline.
    EXPECT_EQ(kxstore("path").out, m_dir + "/MY.sqlite\n");
    // Looking at a store that does not exist does not create one.
    ToolRun empty = kxstore("list");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/MY.sqlite"));

    kxtest::CertSpec spec;
    // The tab inside the common name checks that the tab-separated list output turns it into a
    // space, as the expected line shows.
    spec.subject = {{"CN", "Tab\tIn Name"}};
    spec.keyUsage = "digitalSignature";
    const std::vector<uint8_t> der = kxtest::MakeCert(spec);
    ASSERT_EQ(kx::AddCertificateToStore(der.data(), static_cast<uint32_t>(der.size()), "ctr",
                                        kx::kRegistrationProviderName),
              0u);
    const std::string sha1 = kx::CertStore::Sha1Hex(der.data(), der.size());
    ToolRun list = kxstore("list");
    EXPECT_EQ(list.status, 0);
    // Expected columns are: id 1, the SHA-1 hex, the cleaned subject, the container, the provider,
    // then the fields 1 and 2. The last column is "-" because this entry has no PKCS #11 URI.
    EXPECT_EQ(list.out, "1\t" + sha1 + "\tTab In Name\tctr\t" + kx::kRegistrationProviderName +
                            "\t1\t2\t-\n");

    // Export by id writes DER by default, and the file must equal the registered bytes exactly.
    EXPECT_EQ(kxstore("export 1 " + m_dir + "/one.der").status, 0);
    EXPECT_EQ(slurp(m_dir + "/one.der"), std::string(der.begin(), der.end()));

    // The hash is lowered so the export selector is shown to accept it in lower case.
    std::string lower = sha1;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(kxstore("export " + lower + " " + m_dir + "/one.pem --pem").status, 0);
    BIO* bio = BIO_new_file((m_dir + "/one.pem").c_str(), "r");
    ASSERT_NE(bio, nullptr);
    // The PEM is parsed back and re-encoded to DER, which proves the --pem output carries the same
    // certificate.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    unsigned char* back = nullptr;
    int length = i2d_X509(cert, &back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + length), der);
    OPENSSL_free(back);
    X509_free(cert);

    // Each line must fail. Id 2 does not exist since only one entry was added, and id 0 is not a
    // valid id. The others are text that is neither id nor hash, an extra argument to list, no
    // command at all, and export without an output path.
    for (const char* bad :
         {"export 2 x", "export 0 x", "export nonsense x", "list extra", "", "export 1"}) {
        EXPECT_NE(kxstore(bad).status, 0) << bad;
    }
    // The PKCS #11 URI of an entry, when it has one, ends the line.
    const std::vector<uint8_t> second = kxtest::MakeCert(kxtest::CertSpec());
    const char uri[] = "pkcs11:token=Card;id=%02;type=cert";
    ASSERT_EQ(kx::AddCertificateToStore(second.data(), static_cast<uint32_t>(second.size()),
                                        "other", kx::kRegistrationProviderName, uri),
              0u);
    list = kxstore("list");
    // The URI is searched with a tab before it and a newline after it, which proves it is the last
    // column.
    EXPECT_NE(list.out.find(std::string("\t") + uri + "\n"), std::string::npos) << list.out;
}

TEST_F(KxStoreTool, DamagedStoreIsAClearError) {
    // Writes 4096 bytes that are not an SQLite database. The list command must exit with exactly 1
    // and print nothing on stdout.
    std::ofstream(m_dir + "/MY.sqlite") << std::string(4096, 'J');
    ToolRun run = kxstore("list");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
}

// A store damaged in the middle of the file: the check says so, the repair keeps
// every entry that can still be read (with its id), drops the rest, and leaves a
// store on which withdrawals work again.
TEST_F(KxStoreTool, ChecksAndRepairsADamagedStore) {
    const std::string path = m_dir + "/MY.sqlite";
    EXPECT_EQ(kxstore("check").status, 0) << "no store yet is nothing to mend";
    // Enough entries to spread the certs table over more than ten leaf pages, which is asserted
    // further down.
    const int total = 400;
    {
        // The store lives in a scope so it is closed before the tool and the raw file edits touch
        // the file.
        kx::CertStore store;
        ASSERT_EQ(store.Open(path), kx::CertStore::Ok);
        for (int i = 0; i < total; ++i) {
            const std::vector<uint8_t> der = kxtest::NumberedCert(1000 + i);
            // Entry i is named container-i. Ids start at 1 here and are given in insertion order,
            // so entry i gets id i+1; the final loop relies on this.
            kx::KeyProvInfo info{"container-" + std::to_string(i), kx::kRegistrationProviderName, 1,
                                 0, 2};
            ASSERT_EQ(store.Add(der.data(), der.size(), &info, kx::CertStore::AddAlways),
                      kx::CertStore::Ok);
        }
    }
    ToolRun healthy = kxstore("check");
    EXPECT_EQ(healthy.status, 0);
    EXPECT_EQ(healthy.out, path + ": ok\n");

    // Scribble over a page of entries in the middle of the table.
    int64_t page = 0;
    int64_t pageSize = 0;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The TRUNCATE checkpoint moves any write-ahead log content into the main file. The
        // overwrite below then hits live data, and no newer copy of the page survives in a log.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        // dbstat lists every page of the certs table, and leaf pages hold the rows. The page size
        // is read on each row; it is the same on all of them.
        sqlite3_prepare_v2(db,
                           "SELECT (SELECT page_size FROM pragma_page_size), pageno FROM dbstat "
                           "WHERE name = 'certs' AND pagetype = 'leaf' ORDER BY pageno",
                           -1, &stmt, nullptr);
        std::vector<int64_t> leaves;
        // If prepare failed, stmt is null and the loop never runs. The leaves check below then
        // fails the test.
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            pageSize = sqlite3_column_int64(stmt, 0);
            leaves.push_back(sqlite3_column_int64(stmt, 1));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        ASSERT_GT(leaves.size(), 10u);
        // A leaf from the middle is chosen so that entries on both sides of the damage survive.
        page = leaves[leaves.size() / 2];
    }
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Pages are numbered from 1, so page p starts at byte (p-1)*pageSize. For example, with
        // 4096-byte pages, page 20 starts at 19*4096 = 77824.
        file.seekp(static_cast<std::streamoff>((page - 1) * pageSize));
        // Every byte of the page is replaced with one filler byte, wiping its header and cells
        // alike.
        const std::string junk(static_cast<size_t>(pageSize), '\x5A');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // The check must now report damage with exit status 1.
    EXPECT_EQ(kxstore("check").status, 1);

    ToolRun repaired = kxstore("repair");
    ASSERT_EQ(repaired.status, 0) << repaired.out;
    int kept = -1;
    int lost = -1;
    // The report starts with the store path, so parsing begins just past it. sscanf returns 2 only
    // when both counts were read.
    ASSERT_EQ(std::sscanf(repaired.out.c_str() + path.size(),
                          ": repaired, %d entries kept, %d unreadable entries dropped", &kept,
                          &lost),
              2)
        << repaired.out;
    // Most entries survive, at least one is lost, and together the two counts account for all 400
    // entries.
    EXPECT_GT(kept, total / 2);
    EXPECT_GT(lost, 0);
    EXPECT_EQ(kept + lost, total);
    EXPECT_EQ(kxstore("check").status, 0);
    // Repair must not leave its .repair working file behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".repair"));

    // Every entry left can be read and withdrawn.
    kx::CertStore store;
    ASSERT_EQ(store.Open(path), kx::CertStore::Ok);
    std::vector<int64_t> ids;
    ASSERT_EQ(store.Enumerate(ids), kx::CertStore::Ok);
    // Enumeration must find exactly the entries the repair reported as kept.
    EXPECT_EQ(static_cast<int>(ids.size()), kept);
    for (int64_t id : ids) {
        kx::KeyProvInfo info;
        ASSERT_EQ(store.GetKeyProvInfo(id, info), kx::CertStore::Ok);
        // Ids survive the repair: id n still carries container-(n-1), so id 1 holds container-0.
        EXPECT_EQ(info.containerName, "container-" + std::to_string(id - 1)) << "ids are kept";
        // Deleting each entry shows the rebuilt table accepts withdrawals again.
        EXPECT_EQ(store.Delete(id), kx::CertStore::Ok);
    }
}
