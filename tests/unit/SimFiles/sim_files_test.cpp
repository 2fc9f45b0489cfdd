// The virtual middleware and files it did not write itself: entries planted in
// the reader folder, images that are links, FIFOs, devices or huge, token
// files readable by others, PIN records of older images, and connections a
// caller never closes.
#include "unit/SimContract/sim_fixture.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

const std::string R0 = "Virtual Reader 0";
const std::string R2 = "Virtual Reader 2";
const char* const kPin = "12345678";

// Runs `body` in a child process and gives it `seconds`: a call that blocks
// (a FIFO opened for reading) or reads without end (/dev/zero) shows up as a
// time-out instead of hanging the test. Returns the child's exit code, or -1
// when it had to be killed.
int runBounded(const std::function<int()>& body, int seconds = 10) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child may not grow without bound either.
        std::_Exit(body());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string sqlText(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

class SimFiles : public SimContract {
protected:
    // Hostile things to plant, each at `where`.
    struct Plant {
        const char* name;
        std::function<void(const std::string& where)> make;
    };
    std::vector<Plant> plants() {
        std::string fifo = m_dir + "/fifo";
        std::string valid = makeToken("valid.tok");
        return {
            {"link to a FIFO",
             [fifo](const std::string& where) {
                 mkfifo(fifo.c_str(), 0600);
                 std::filesystem::create_symlink(fifo, where);
             }},
            {"FIFO", [](const std::string& where) { mkfifo(where.c_str(), 0600); }},
            {"link to /dev/zero",
             [](const std::string& where) { std::filesystem::create_symlink("/dev/zero", where); }},
            {"folder", [](const std::string& where) { std::filesystem::create_directory(where); }},
            {"file far too large",
             [](const std::string& where) {
                 std::ofstream(where).close();
                 std::filesystem::resize_file(where, 80ull << 20); // sparse
             }},
            {"link to a token image",
             [valid](const std::string& where) { std::filesystem::create_symlink(valid, where); }},
        };
    }

    void writeSlot(uint32_t reader, const std::string& imagePath) {
        std::filesystem::create_directories(m_readers);
        std::ofstream(m_readers + "/slot." + std::to_string(reader)) << "0123abcd\n"
                                                                     << imagePath << "\n";
    }
};

// A planted reader entry neither blocks nor floods the caller, is no
// insertion, and the readers around it keep working.
TEST_F(SimFiles, PlantedReaderEntriesAreIgnored) {
    std::string token = makeToken("t.tok");
    for (const Plant& p : plants()) {
        SCOPED_TRACE(p.name);
        std::error_code ec;
        std::filesystem::remove_all(m_readers, ec);
        std::filesystem::create_directories(m_readers);
        int rc = runBounded([&]() -> int {
            char names[260];
            uint32_t size = sizeof names, count = 0;
            if (tk.ListReaders(names, &size, &count) != TK_OK) // the watch starts here
                return 2;
            p.make(m_readers + "/slot.2");
            uint32_t state = 1;
            if (tk.GetDevState(R2.c_str(), &state) != TK_OK || state != 0)
                return 3;
            TK_HANDLE dev = 0;
            if (tk.ConnectDev(R2.c_str(), &dev) != TK_ERR_TOKEN_DAMAGED)
                return 4;
            size = sizeof names;
            if (tk.ListReaders(names, &size, &count) != TK_OK)
                return 5;
            // The next event is the real insertion, not the planted entry.
            if (tksim({"insert", token, R0}) != 0)
                return 6;
            char reader[260] = {};
            uint32_t readerSize = sizeof reader, code = 0;
            if (tk.WaitForDevEvent(reader, &readerSize, &code) != TK_OK)
                return 7;
            if (code != TK_EVENT_INSERTED || reader != R0)
                return 8;
            if (tk.ConnectDev(R0.c_str(), &dev) != TK_OK)
                return 9;
            return 0;
        });
        EXPECT_EQ(rc, 0) << "-1: blocked or read without end; else see the codes above";
        EXPECT_EQ(tksim({"remove", R0}), 0);
        if (!std::filesystem::is_directory(m_readers + "/slot.2")) {
            EXPECT_EQ(tksim({"remove", R2}), 0) << "a planted entry can be cleared";
        }
    }
}

// A slot naming something other than a regular file as its image: refused
// at once as a damaged token, and never written.
TEST_F(SimFiles, ImagesThatAreNoRegularFilesAreRefused) {
    for (const Plant& p : plants()) {
        SCOPED_TRACE(p.name);
        std::string where = m_dir + "/image";
        std::error_code ec;
        std::filesystem::remove_all(where, ec);
        std::filesystem::remove(m_dir + "/fifo", ec);
        p.make(where);
        writeSlot(2, where);
        int rc = runBounded([&]() -> int {
            uint32_t state = 0;
            if (tk.GetDevState(R2.c_str(), &state) != TK_OK || state != TK_STATE_PRESENT)
                return 2;
            TK_HANDLE dev = 0;
            return tk.ConnectDev(R2.c_str(), &dev) == TK_ERR_TOKEN_DAMAGED ? 0 : 3;
        });
        EXPECT_EQ(rc, 0) << "-1: blocked or read without end";
        EXPECT_FALSE(std::filesystem::exists(where + "-journal"));
        EXPECT_EQ(tksim({"remove", R2}), 0);
    }
    // tksim itself follows a link the user names, but the slot holds the target.
    std::string link = m_dir + "/link.tok";
    std::filesystem::create_symlink(makeToken("target.tok"), link);
    EXPECT_EQ(tksim({"info", link}), 0);
    plug(link, R0);
    TK_HANDLE dev = connect(R0);
    uint32_t type = 0;
    EXPECT_EQ(tk.GetDevType(dev, &type), TK_OK);
}

// Token files hold private keys: private whatever the umask, and older
// images that others could read are closed up when next opened.
TEST_F(SimFiles, TokenFilesArePrivate) {
    mode_t old = umask(022);
    std::string token = makeToken("t.tok");
    plug(token, R0);
    TK_HANDLE dev = connect(R0);
    uint8_t retries = 0;
    ASSERT_EQ(tk.VerifyUserPin(dev, kPin, &retries), TK_OK);
    ASSERT_EQ(tk.WriteLabel(dev, "private"), TK_OK);
    EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Plugged again, the image is opened afresh (a kept image is not reopened).
    chmod(token.c_str(), 0644);
    ASSERT_EQ(tksim({"remove", R0}), 0);
    plug(token, R0);
    dev = connect(R0);
    uint32_t type = 0;
    ASSERT_EQ(tk.GetDevType(dev, &type), TK_OK);
    EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    umask(old);
}

// The PIN is kept with a slow derivation; an image from before, with one
// salted SHA-256, still opens with its PIN and is upgraded on the way.
TEST_F(SimFiles, PinRecordIsSlowAndOldRecordsUpgrade) {
    std::string token = makeToken("t.tok");
    std::string record = sqlText(token, "SELECT pin_hash FROM token");
    EXPECT_EQ(record.rfind("pbkdf2-sha256:", 0), 0u) << "the stored PIN record";
    EXPECT_EQ(record.find(kPin), std::string::npos);

    // Write the old form: SHA-256 of salt and PIN.
    std::string salt = sqlText(token, "SELECT pin_salt FROM token");
    std::string input = salt + kPin;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(token.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "UPDATE token SET pin_hash = ?", -1, &st, nullptr);
        sqlite3_bind_blob(st, 1, digest, static_cast<int>(length), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    plug(token, R0);
    TK_HANDLE dev = connect(R0);
    uint8_t retries = 0;
    EXPECT_EQ(tk.VerifyUserPin(dev, "87654321", &retries), TK_ERR_PIN_INCORRECT);
    EXPECT_EQ(retries, 9);
    EXPECT_EQ(sqlText(token, "SELECT pin_hash FROM token").size(), length)
        << "a wrong PIN leaves the old record";
    EXPECT_EQ(tk.VerifyUserPin(dev, kPin, &retries), TK_OK);
    EXPECT_EQ(retries, 10);
    std::string upgraded = sqlText(token, "SELECT pin_hash FROM token");
    EXPECT_EQ(upgraded.rfind("pbkdf2-sha256:", 0), 0u);
    EXPECT_NE(sqlText(token, "SELECT pin_salt FROM token"), salt) << "a fresh salt";
    EXPECT_EQ(tk.VerifyUserPin(dev, kPin, &retries), TK_OK) << "the upgraded record verifies";
    EXPECT_EQ(tk.VerifyUserPin(dev, "87654321", &retries), TK_ERR_PIN_INCORRECT);
}

// A caller that never lets go of connections to tokens that went away (the
// manager keeps its handles) does not grow the handle table without bound:
// the newest such connections still answer "no token", the oldest are gone.
TEST_F(SimFiles, ConnectionsLeftOpenAreBounded) {
    std::string token = makeToken("t.tok");
    std::vector<TK_HANDLE> left;
    for (int i = 0; i < 80; ++i) {
        plug(token, R0);
        TK_HANDLE dev = connect(R0);
        openApp(dev, "APP1");
        left.push_back(dev);
        ASSERT_EQ(tksim({"remove", R0}), 0);
    }
    plug(token, R0);
    TK_HANDLE current = connect(R0);
    uint32_t type = 0;
    EXPECT_EQ(tk.GetDevType(current, &type), TK_OK);
    EXPECT_EQ(tk.GetDevType(left.back(), &type), TK_ERR_NO_TOKEN);
    EXPECT_EQ(tk.GetDevType(left.front(), &type), TK_ERR_INVALID_HANDLE);
    EXPECT_EQ(tk.DisConnectDev(left.back()), TK_OK);
}

} // namespace
