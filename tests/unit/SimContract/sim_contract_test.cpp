// The virtual middleware's own cases: tksim, its fault switches, its images
// and events, and the values its tokens are made with. What every middleware
// answers is in tests/contract (run against this one too).
#include "sim_fixture.h"

#include <sqlite3.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

const std::string R0 = "Virtual Reader 0";
const std::string R1 = "Virtual Reader 1";
const std::string R2 = "Virtual Reader 2";
const std::string R3 = "Virtual Reader 3";
// The user PIN of tokens made by makeToken, as the verify calls below rely on.
const char* const kPin = "12345678";

} // namespace

TEST_F(SimContract, ExportsEveryEntry) {
    // An empty `missing` list means the loaded library resolved every entry.
    EXPECT_TRUE(tk.missing.empty());
    // The loader's failure path relies on a build that lacks exactly one entry.
    void* lib = dlopen((binDir() + "/libtkmw_noconnect.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        GTEST_SKIP() << "no libtkmw_noconnect.so beside the test";
    EXPECT_EQ(dlsym(lib, "TK_ConnectDev"), nullptr);
    EXPECT_NE(dlsym(lib, "TK_ListReaders"), nullptr);
    EXPECT_NE(dlsym(lib, "TK_WritePfx"), nullptr);
    dlclose(lib);
}

// The number of virtual readers follows TKSIM_READERS on every call.
TEST_F(SimContract, ReaderCountFollowsTheEnvironment) {
    char names[260] = {};
    uint32_t size = sizeof names, count = 0;
    // Four readers to start with; the count is reported through `count`.
    ASSERT_EQ(tk.ListReaders(names, &size, &count), TK_OK);
    EXPECT_EQ(count, 4u);
    // The next call already follows the new value. Only two readers remain, so R2 is then refused
    // as no reader.
    setenv("TKSIM_READERS", "2", 1);
    // size is reset before each call because the call can change it.
    size = sizeof names;
    ASSERT_EQ(tk.ListReaders(names, &size, &count), TK_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(tk.GetDevState(R2.c_str(), &count), TK_ERR_NO_READER);
}

TEST_F(SimContract, ReadsTokenIdentity) {
    // 150 two-byte characters: 300 bytes, so the label must be cut to 258.
    std::string longLabel;
    for (int i = 0; i < 150; ++i)
        longLabel += "\xC3\xA9";
    // --hwserial is given as 16 hex digits, which become the eight bytes compared below.
    std::string token = makeToken("t.tok", {"--label", longLabel, "--serial", "SN-0042",
                                            "--hwserial", "0102030405A6B7C8", "--type", "3",
                                            "--total", "2048", "--free", "1024"});
    plug(token, R2);
    TK_HANDLE dev = connect(R2);
    TK_HANDLE app = openApp(dev, "APP1");
    // An application handle is a handle of its own, distinct from the device handle.
    EXPECT_NE(dev, app);

    uint32_t value = 0;
    ASSERT_EQ(tk.GetDevType(dev, &value), TK_OK);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(tk.GetTotalSize(dev, &value), TK_OK);
    EXPECT_EQ(value, 2048u);
    ASSERT_EQ(tk.GetFreeSize(dev, &value), TK_OK);
    EXPECT_EQ(value, 1024u);

    uint8_t hw[9];
    // The ninth byte starts as a marker and must still be there afterwards, so exactly eight bytes
    // were written.
    std::memset(hw, 0xEE, sizeof hw);
    ASSERT_EQ(tk.GetHWSerial(dev, hw), TK_OK);
    const uint8_t expected[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xA6, 0xB7, 0xC8};
    EXPECT_EQ(std::memcmp(hw, expected, 8), 0);
    EXPECT_EQ(hw[8], 0xEE) << "more than 8 bytes written";

    char serial[TK_TEXT_BUFFER];
    ASSERT_EQ(tk.GetSerial(dev, serial), TK_OK);
    EXPECT_STREQ(serial, "SN-0042");

    uint8_t info[TK_DEVINFO_LEN + 1];
    // As with the serial bytes, the byte past TK_DEVINFO_LEN stays untouched.
    std::memset(info, 0xEE, sizeof info);
    ASSERT_EQ(tk.GetDevInfo(app, info), TK_OK);
    EXPECT_EQ(info[TK_DEVINFO_LEN], 0xEE);

    // The label reads the same through the application handle and the device handle.
    for (TK_HANDLE h : {app, dev}) {
        char label[TK_TEXT_BUFFER + 1];
        std::memset(label, '#', sizeof label);
        uint32_t length = 0;
        ASSERT_EQ(tk.ReadLabel(h, label, &length), TK_OK);
        // 258 bytes are 129 whole two-byte characters, so the cut falls on a character boundary.
        // The '#' after the buffer shows nothing was written past it.
        EXPECT_EQ(length, 258u);
        EXPECT_EQ(std::string(label), longLabel.substr(0, 258));
        EXPECT_EQ(label[TK_TEXT_BUFFER], '#');
    }

    uint8_t response[16];
    uint32_t responseLen = sizeof response;
    const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
    // The APDU is accepted; the response content is not checked.
    EXPECT_EQ(tk.Transmit(dev, apdu, sizeof apdu, response, &responseLen), TK_OK);
    // The tag starts at 7, so 0 afterwards proves it was written for a token whose PIN never
    // changed.
    uint32_t tag = 7;
    EXPECT_EQ(tk.GetPinChangeTag(dev, &tag), TK_OK);
    EXPECT_EQ(tag, 0u);
}

// The virtual token's own answers after a change: full retries and the tag.
TEST_F(SimContract, ChangeUserPinRaisesTheTag) {
    std::string token = makeToken("t.tok");
    plug(token, R0);
    TK_HANDLE dev = connect(R0);
    TK_HANDLE app = openApp(dev, "APP1");
    uint8_t retries = 0;
    // The PIN is changed through the application handle and verified through the device handle.
    // The old PIN now fails, and the new one passes with full retries.
    ASSERT_EQ(tk.ChangeUserPin(app, kPin, "NewPin99", &retries), TK_OK);
    EXPECT_EQ(tk.VerifyUserPin(dev, kPin, &retries), TK_ERR_PIN_INCORRECT);
    EXPECT_EQ(tk.VerifyUserPin(dev, "NewPin99", &retries), TK_OK);
    EXPECT_EQ(retries, 10);
    uint32_t tag = 0;
    EXPECT_EQ(tk.GetPinChangeTag(dev, &tag), TK_OK);
    // One change raises the tag from 0 to 1.
    EXPECT_EQ(tag, 1u);
}

// Writes answer "user PIN needed" until the PIN is verified on the same
// connection; the per-token switch lets both paths be reached.
TEST_F(SimContract, WritesNeedAVerifiedPin) {
    std::vector<uint8_t> p12 = makePkcs12(false, "pw");
    struct Write {
        const char* what;
        std::function<TK_RV(TK_HANDLE)> call;
    } writes[] = {
        {"label", [&](TK_HANDLE d) { return tk.WriteLabel(d, "Renamed"); }},
        {"pfx",
         [&](TK_HANDLE d) {
             // The PKCS #12 password matches the one makePkcs12 used.
             return tk.WritePfx(d, "Imported", 0, p12.data(), static_cast<uint32_t>(p12.size()),
                                "pw");
         }},
        {"delete cert", [&](TK_HANDLE d) { return tk.DeleteCert(d, "Imported", TK_KEY_EXCHANGE); }},
        {"delete container", [&](TK_HANDLE d) { return tk.DeleteContainer(d, "Imported"); }},
    };
    std::string token = makeToken("t.tok");
    plug(token, R0);
    TK_HANDLE dev = connect(R0);
    // Two connections to the same token, to show that PIN verification is kept per connection.
    TK_HANDLE other = connect(R0);
    uint8_t retries = 0;
    for (const Write& w : writes)
        EXPECT_EQ(w.call(dev), TK_ERR_NEED_USER_PIN) << w.what;
    ASSERT_EQ(tk.VerifyUserPin(dev, kPin, &retries), TK_OK);
    for (const Write& w : writes) {
        // `other` never verified, so it stays refused even after `dev` has verified.
        EXPECT_EQ(w.call(other), TK_ERR_NEED_USER_PIN) << w.what << " on another connection";
        EXPECT_EQ(w.call(dev), TK_OK) << w.what;
    }
    char label[TK_TEXT_BUFFER];
    uint32_t length = 0;
    // The label written through `dev` is visible through `other`: the token's content is shared,
    // only the PIN state is per connection.
    ASSERT_EQ(tk.ReadLabel(other, label, &length), TK_OK);
    EXPECT_STREQ(label, "Renamed");

    // With --pin-required 0, the same four writes pass without any verify.
    std::string open = makeToken("open.tok", {"--pin-required", "0"});
    plug(open, R1);
    TK_HANDLE free = connect(R1);
    for (const Write& w : writes)
        EXPECT_EQ(w.call(free), TK_OK) << w.what << " without PIN demand";
}

// A PKCS #12 write lands in the application of the handle; a device handle
// means the first application, and containers list in the order they were made.
TEST_F(SimContract, WritePfxIntoTheAddressedApplication) {
    // PIN checks are off, so the writes below test only where data lands, in a token with two
    // applications, A1 and A2.
    std::string token = makeToken("t.tok", {"--pin-required", "0", "--app", "A1", "--app", "A2"});
    plug(token, R0);
    TK_HANDLE dev = connect(R0);
    TK_HANDLE second = openApp(dev, "A2");
    struct Case {
        TK_HANDLE handle;
        const char* container;
    } cases[] = {{dev, "SignBox"}, {dev, "ExchBox"}, {second, "InSecondApp"}};
    for (const Case& c : cases) {
        std::vector<uint8_t> p12 = makePkcs12(false, "secret");
        ASSERT_EQ(tk.WritePfx(c.handle, c.container, 0, p12.data(),
                              static_cast<uint32_t>(p12.size()), "secret"),
                  TK_OK)
            << c.container;
    }
    char names[512];
    uint32_t size = sizeof names, count = 0;
    // The device handle lists A1's containers in creation order, and the A2 handle lists only its
    // own.
    ASSERT_EQ(tk.EnumContainer(dev, names, &size, &count), TK_OK);
    EXPECT_EQ(splitMultiString(names, size), (std::vector<std::string>{"SignBox", "ExchBox"}));
    size = sizeof names;
    ASSERT_EQ(tk.EnumContainer(second, names, &size, &count), TK_OK);
    EXPECT_EQ(splitMultiString(names, size), std::vector<std::string>{"InSecondApp"});
}

// Insertions and removals that happen between two waits are kept and
// reported one per wait, in order; control events and wake-ups too.
TEST_F(SimContract, EventsAreQueuedInOrder) {
    char names[260];
    uint32_t size = sizeof names, count = 0;
    ASSERT_EQ(tk.ListReaders(names, &size, &count), TK_OK); // the watch starts here
    std::string a = makeToken("a.tok");
    std::string b = makeToken("b.tok");
    // Five events are now queued: two insertions, a removal, control event 3 on R2, and a wake-up.
    plug(a, R0);
    plug(b, R1);
    ASSERT_EQ(tksim({"remove", R0}), 0);
    ASSERT_EQ(tksim({"event", R2, "3"}), 0);
    ASSERT_EQ(tksim({"wake"}), 0);

    // A name buffer that is too small keeps the event for the next call.
    char tiny[4];
    uint32_t tinySize = sizeof tiny, code = 0;
    // A four-byte buffer is too small for "Virtual Reader 0". The call reports the needed 17 bytes
    // and keeps the event for the next wait.
    EXPECT_EQ(tk.WaitForDevEvent(tiny, &tinySize, &code), TK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tinySize, R0.size() + 1);

    struct Expected {
        uint32_t code;
        std::string reader;
    } expected[] = {
        {TK_EVENT_INSERTED, R0}, {TK_EVENT_INSERTED, R1}, {TK_EVENT_REMOVED, R0}, {3, R2}, {0, ""}};
    for (const Expected& e : expected) {
        Event got = waitEvent(tk);
        EXPECT_EQ(got.rv, TK_OK);
        EXPECT_EQ(got.code, e.code) << e.reader;
        EXPECT_EQ(got.reader, e.reader);
    }
}

TEST_F(SimContract, EveryWaitingProcessWakes) {
    const int kChildren = 2;
    int ready[2], results[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        // Each child starts its own watch, reports ready through the pipe, then blocks in one wait
        // and writes what it got as "rv|code|reader".
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char names[260];
            uint32_t size = sizeof names, count = 0;
            tk.ListReaders(names, &size, &count); // this process's watch starts here
            char one = 'r';
            (void)!write(ready[1], &one, 1);
            Event e = waitEvent(tk);
            char line[300];
            int n = std::snprintf(line, sizeof line, "%u|%u|%s\n", e.rv, e.code, e.reader.c_str());
            (void)!write(results[1], line, static_cast<size_t>(n));
            // _exit keeps the child from running the rest of the test and the exit handlers it
            // inherited.
            _exit(0);
        }
        children.push_back(pid);
    }
    // With the parent's write ends closed, read on `results` returns 0 once both children have
    // exited. Otherwise the loop below would never end.
    close(ready[1]);
    close(results[1]);
    for (int i = 0; i < kChildren; ++i) {
        char c;
        // Both ready bytes mean both watches have started, so the plug below is seen by each.
        ASSERT_EQ(read(ready[0], &c, 1), 1);
    }
    plug(makeToken("t.tok"), R1);
    std::string all;
    char buffer[512];
    ssize_t n;
    while ((n = read(results[0], buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(results[0]);
    // Both children must report the same insertion into R1.
    EXPECT_EQ(all, "0|1|Virtual Reader 1\n0|1|Virtual Reader 1\n");
}

// A waiter survives its directory being removed, and other threads keep
// using the library while it blocks.
TEST_F(SimContract, WaitSurvivesTheDirectoryVanishing) {
    char names[260];
    uint32_t size = sizeof names, count = 0;
    ASSERT_EQ(tk.ListReaders(names, &size, &count), TK_OK);
    std::atomic<bool> done{false};
    Event seen{};
    // The waiter skips every event until an error or code 7. Only then does it store the event and
    // set `done`.
    std::thread waiter([&] {
        for (;;) {
            Event e = waitEvent(tk);
            if (e.rv != TK_OK || e.code == 7) {
                seen = e;
                done = true;
                return;
            }
        }
    });
    std::error_code ec;
    // The reader directory is removed while the waiter blocks; any error is ignored.
    std::filesystem::remove_all(m_readers, ec);
    std::string token = makeToken("t.tok");
    // The waiter may re-create the directory before or after this insert;
    // keep knocking until it answers (this is no time limit: it just repeats).
    while (!done) {
        uint32_t state = 0;
        // The main thread keeps calling the library while the waiter blocks.
        EXPECT_EQ(tk.GetDevState(R0.c_str(), &state), TK_OK);
        tksim({"event", R2, "7"});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // `seen` is read only after join, which orders the waiter's write before these reads.
    waiter.join();
    EXPECT_EQ(seen.rv, TK_OK);
    EXPECT_EQ(seen.reader, R2);
    // The directory exists again afterwards.
    EXPECT_TRUE(std::filesystem::is_directory(m_readers));
}

TEST_F(SimContract, FaultSwitchesReachEveryFailurePath) {
    std::string token = m_dir + "/demo.tok";
    ASSERT_EQ(tksim({"demo", token}), 0);
    // A second application, so the demo token has two names for the application misreport below.
    ASSERT_EQ(tksim({"app", "add", token, "APP2"}), 0);
    plug(token, R0);

    auto withFault = [&](const std::string& fault, const std::function<void(TK_HANDLE)>& check) {
        SCOPED_TRACE(fault);
        // Each run first clears all faults, so only the one named here is active.
        ASSERT_EQ(tksim({"set", token, "clear-faults", fault}), 0);
        TK_HANDLE dev = 0;
        // A fault on TK_ConnectDev would make connect fail, so no connection is made in that case.
        if (fault.find("TK_ConnectDev") == std::string::npos)
            dev = connect(R0);
        check(dev);
        if (dev != 0)
            tk.DisConnectDev(dev);
    };
    struct Fail {
        const char* entry;
        std::function<TK_RV(TK_HANDLE)> call;
    } fails[] = {
        {"TK_ReadLabel",
         [&](TK_HANDLE d) {
             char l[TK_TEXT_BUFFER];
             uint32_t n = 0;
             return tk.ReadLabel(d, l, &n);
         }},
        {"TK_GetSerial",
         [&](TK_HANDLE d) {
             char s[TK_TEXT_BUFFER];
             return tk.GetSerial(d, s);
         }},
        {"TK_GetDevState",
         [&](TK_HANDLE) {
             uint32_t s = 0;
             return tk.GetDevState(R0.c_str(), &s);
         }},
        {"TK_ConnectDev",
         [&](TK_HANDLE) {
             TK_HANDLE h = 0;
             return tk.ConnectDev(R0.c_str(), &h);
         }},
        {"TK_ListReaders",
         [&](TK_HANDLE) {
             char n[260];
             uint32_t s = sizeof n, c = 0;
             return tk.ListReaders(n, &s, &c);
         }},
        {"TK_EnumApplication",
         [&](TK_HANDLE d) {
             char n[256];
             uint32_t s = sizeof n, c = 0;
             return tk.EnumApplication(d, n, &s, &c);
         }},
    };
    // Each entry is made to fail with each of three statuses, one of them not a named constant.
    // The entry must return exactly that status.
    const TK_RV statuses[] = {TK_ERR_LABEL_UNREADABLE_2, TK_ERR_GENERAL, 0x88000099u};
    for (const Fail& f : fails)
        for (TK_RV status : statuses) {
            char hex[16];
            // The status goes to tksim as "0x" and eight uppercase hex digits; 0x88000099u, for
            // example, becomes "0x88000099".
            std::snprintf(hex, sizeof hex, "0x%08X", status);
            withFault(std::string("fail.") + f.entry + "=" + hex,
                      [&](TK_HANDLE d) { EXPECT_EQ(f.call(d), status) << f.entry; });
        }

    withFault("misreport.app_count=1", [&](TK_HANDLE d) {
        char n[256];
        uint32_t s = sizeof n, c = 0;
        ASSERT_EQ(tk.EnumApplication(d, n, &s, &c), TK_OK);
        // The count says 1 while the buffer still holds both application names.
        EXPECT_EQ(c, 1u);
        EXPECT_EQ(splitMultiString(n, s).size(), 2u);
    });
    withFault("misreport.empty_first_app=1", [&](TK_HANDLE d) {
        char n[256];
        uint32_t s = sizeof n, c = 0;
        ASSERT_EQ(tk.EnumApplication(d, n, &s, &c), TK_OK);
        // The list starts with an empty name, so a reader that stops at the first empty name sees
        // no applications.
        EXPECT_EQ(n[0], '\0');
    });
    withFault("misreport.container_count=1", [&](TK_HANDLE d) {
        char n[512];
        uint32_t s = sizeof n, c = 0;
        ASSERT_EQ(tk.EnumContainer(d, n, &s, &c), TK_OK);
        EXPECT_EQ(c, 1u);
        EXPECT_EQ(splitMultiString(n, s).size(), 2u);
    });
    withFault("misreport.sign_len_zero=1", [&](TK_HANDLE d) {
        uint32_t length = 99;
        // With a null buffer, the sign certificate's length is reported as 0 and the call still
        // succeeds.
        EXPECT_EQ(tk.ReadCert(d, "DemoSignContainer", TK_KEY_SIGNATURE, nullptr, &length), TK_OK);
        EXPECT_EQ(length, 0u);
    });
    withFault("misreport.garbage_cert=1", [&](TK_HANDLE d) {
        std::vector<uint8_t> cert(4096);
        uint32_t length = static_cast<uint32_t>(cert.size());
        ASSERT_EQ(tk.ReadCert(d, "DemoExchangeContainer", TK_KEY_EXCHANGE, cert.data(), &length),
                  TK_OK);
        cert.resize(length);
        // The exchange certificate comes back with success, but its bytes do not decode as a
        // certificate.
        EXPECT_FALSE(decodesAsCertificate(cert));
    });
    withFault("clear-faults", [&](TK_HANDLE d) {
        char l[TK_TEXT_BUFFER];
        uint32_t n = 0;
        // Clearing faults alone brings back normal answers.
        EXPECT_EQ(tk.ReadLabel(d, l, &n), TK_OK);
    });
}

// Files that are no token image are refused and never written to.
TEST_F(SimContract, DamagedImagesAreRefusedUntouched) {
    std::string good = makeToken("good.tok");
    std::vector<uint8_t> goodBytes = readBytes(good);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"text.tok", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}},
        {"empty.tok", {}},
        {"truncated.tok", std::vector<uint8_t>(goodBytes.begin(), goodBytes.begin() + 1500)},
        {"foreign.sqlite", {}},
    };
    for (Case& c : cases) {
        std::string path = m_dir + "/" + c.name;
        // A real SQLite database with a table named token, which is still no token image. Its
        // bytes are read after sqlite3 wrote them, so the check below compares against them.
        if (std::string(c.name) == "foreign.sqlite") {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            sqlite3_exec(db, "CREATE TABLE token(x); INSERT INTO token VALUES (1);", nullptr,
                         nullptr, nullptr);
            sqlite3_close(db);
            c.bytes = readBytes(path);
        } else {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.bytes.data()),
                       static_cast<std::streamsize>(c.bytes.size()));
        }
        plug(path, R3);
        uint32_t state = 0;
        EXPECT_EQ(tk.GetDevState(R3.c_str(), &state), TK_OK) << c.name;
        // The reader reports a token present, but connecting answers damaged. The file keeps its
        // bytes and no journal is left beside it.
        EXPECT_EQ(state, TK_STATE_PRESENT) << c.name;
        TK_HANDLE dev = 0;
        EXPECT_EQ(tk.ConnectDev(R3.c_str(), &dev), TK_ERR_TOKEN_DAMAGED) << c.name;
        EXPECT_EQ(readBytes(path), c.bytes) << c.name << " was modified";
        EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << c.name;
        // Frees R3 for the next case.
        ASSERT_EQ(tksim({"remove", R3}), 0);
    }
    // The token file itself going away while connected.
    plug(good, R0);
    TK_HANDLE dev = connect(R0);
    // After the image is deleted under a live connection, the next call fails and the file is not
    // created again.
    std::filesystem::remove(good);
    uint32_t type = 0;
    EXPECT_NE(tk.GetDevType(dev, &type), TK_OK);
    EXPECT_FALSE(std::filesystem::exists(good)) << "a vanished token must not come back empty";
}

TEST_F(SimContract, ReadOnlyImageCannotBeGuessedAgainst) {
    std::string token = makeToken("t.tok");
    plug(token, R0);
    std::vector<uint8_t> before = readBytes(token);
    // Readable for everybody, writable for nobody (no journal beside it either).
    chmod(token.c_str(), 0444);
    // The slot file and reader directory are made read-only for others; m_dir is made unwritable,
    // so no journal can be created beside the image.
    chmod((m_readers + "/slot.0").c_str(), 0644);
    chmod(m_readers.c_str(), 0755);
    chmod(m_dir.c_str(), 0555);
    // Root ignores file modes, so the checks run in a child that gives them up.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As root, the group is dropped before the user, because after setuid the process could no
        // longer change its group. Exit code 10 means the drop failed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        TK_HANDLE dev = 0;
        if (tk.ConnectDev(R0.c_str(), &dev) != TK_OK)
            _exit(11);
        uint8_t retries = 0;
        // A wrong PIN must not be reported as incorrect, and the right one must not pass, while
        // the retry counter cannot be stored.
        if (tk.VerifyUserPin(dev, "00000000", &retries) == TK_ERR_PIN_INCORRECT)
            _exit(12); // a guess was counted as if the counter had moved
        if (tk.VerifyUserPin(dev, kPin, &retries) == TK_OK)
            _exit(13); // a check whose counter cannot move must not pass
        if (tk.WriteLabel(dev, "x") == TK_OK)
            _exit(14);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // m_dir is made writable again before any ASSERT, so a failing check cannot leave it
    // unremovable for the fixture.
    chmod(m_dir.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the exit codes in the child";
    // The image is byte for byte unchanged.
    EXPECT_EQ(readBytes(token), before);
}

TEST_F(SimContract, TksimRefusesBadRequests) {
    std::string token = makeToken("t.tok");
    std::string text = m_dir + "/text.txt";
    std::ofstream(text) << "not a token\n";
    // Each request must make tksim exit non-zero. They include an unknown command, an unknown
    // switch or entry, a malformed hardware serial, an existing APP1, an empty reader name, a
    // reader that does not exist and an empty reader.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"create", token},
        {"set", token, "nonsense=1"},
        {"set", token, "fail.TK_NoSuchEntry=1"},
        {"set", token, "misreport.nothing=1"},
        {"set", token, "hwserial=123"},
        {"set", text, "label=x"},
        {"app", "add", token, "APP1"},
        {"container", "add", token, "NOAPP", "C"},
        {"cert", token, "APP1", "C", "--kind", "both", "--generate"},
        {"cert", token, "APP1", "C", "--kind", "sign", "--generate", "--subject", "CN=x"},
        {"import-p12", token, "C", text, "pw"},
        {"insert", m_dir + "/missing.tok"},
        {"remove", "Virtual Reader 9"},
        {"remove", R0},
        {"event", "", "1"},
    };
    for (const auto& args : bad) {
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        EXPECT_NE(tksim(args), 0) << "tksim " << line;
    }
    // An insert without a reader takes R0, which the next line relies on.
    ASSERT_EQ(tksim({"insert", token}), 0);
    EXPECT_NE(tksim({"insert", token, R0}), 0) << "an occupied reader";
}

// A connection keeps its token open between calls; it must still answer what
// the token holds now: changes other processes make to it, a file put in its
// place, and another token plugged into the same reader.
TEST_F(SimContract, ConnectedTokenShowsWhatChangesInIt) {
    std::string token = makeToken("t.tok", {"--label", "First"});
    plug(token, R1);
    TK_HANDLE dev = connect(R1);
    // Gives "status N" on failure, so a mismatch shows the returned status.
    auto label = [&](TK_HANDLE h) {
        char text[TK_TEXT_BUFFER] = {};
        uint32_t length = 0;
        TK_RV rv = tk.ReadLabel(h, text, &length);
        return rv == TK_OK ? std::string(text) : "status " + std::to_string(rv);
    };
    ASSERT_EQ(label(dev), "First");

    // Changed by another process while connected: label and a fault switch.
    ASSERT_EQ(tksim({"set", token, "label=Second"}), 0);
    // A change another process made shows on the next call without reconnecting; the fault switch
    // set from outside applies at once as well.
    EXPECT_EQ(label(dev), "Second");
    ASSERT_EQ(tksim({"set", token, "fail.TK_ReadLabel=0x88000035"}), 0);
    EXPECT_EQ(label(dev), "status " + std::to_string(0x88000035u));
    ASSERT_EQ(tksim({"set", token, "clear-faults"}), 0);

    // Another image moved into the token's place: the next call reads it.
    std::string other = makeToken("other.tok", {"--label", "Replacement"});
    // The rename puts a new file at the same path, and the open connection reads the new image.
    ASSERT_EQ(std::rename(other.c_str(), token.c_str()), 0);
    EXPECT_EQ(label(dev), "Replacement");
    // The file gone: the token is no longer there to read.
    ASSERT_EQ(std::remove(token.c_str()), 0);
    // Once the file is removed, the connection answers that no token is there.
    EXPECT_EQ(label(dev), "status " + std::to_string(TK_ERR_NO_TOKEN));

    // Another token in the same reader: old handles stay dead, new ones read it.
    ASSERT_EQ(tksim({"remove", R1}), 0);
    std::string third = makeToken("third.tok", {"--label", "Third"});
    plug(third, R1);
    // After another token is plugged into R1, the old handle does not read it. A new connection
    // does.
    EXPECT_NE(label(dev), "Third");
    EXPECT_EQ(label(connect(R1)), "Third");
}
