// How the PKCS #11 middleware maps tokens, objects and module failures, on
// SoftHSM2 tokens behind the test module. Every case runs in a process of its
// own (ctest), since the module is loaded once per process.
#include "contract/ContractFixture.h"
#include "pkcs11/SoftHsmBench.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace {

// What the library writes to standard error while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : m_path(path) {
        std::fflush(stderr);
        m_saved = dup(2);
        FILE* f = std::fopen(path.c_str(), "w");
        dup2(fileno(f), 2);
        std::fclose(f);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(m_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    std::string m_path;
    int m_saved = -1;
};

double cpuSeconds() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

class P11Mapping : public MiddlewareContract {
protected:
    SoftHsmBench& hsm() { return static_cast<SoftHsmBench&>(bench); }
    // Loads one certificate with the token script (see softhsm_tokens.sh).
    void cert(const MadeToken& token, const std::string& label, const std::string& id,
              const std::string& usage, const std::string& mode = "") {
        ASSERT_EQ(hsm().script({"cert", hsm().dir(), token.id, "12345678", label, id, usage, mode}),
                  0)
            << label;
    }
    std::map<std::string, uint32_t> containerFlags(TK_HANDLE dev) {
        std::map<std::string, uint32_t> out;
        std::vector<char> names(4096);
        uint32_t size = static_cast<uint32_t>(names.size()), count = 0;
        EXPECT_EQ(tk().EnumContainer(dev, names.data(), &size, &count), TK_OK);
        for (const std::string& name : splitMultiString(names.data(), size)) {
            uint32_t flags = 0;
            EXPECT_EQ(tk().GetContainerParam(dev, name.c_str(), &flags), TK_OK) << name;
            out[name] = flags;
        }
        return out;
    }
    // Waits for the next event while another thread plugs a token after a
    // while; returns the event and the CPU time the process spent meanwhile.
    std::pair<std::string, double> eventWhilePlugging(const MadeToken& token) {
        char names[1024];
        uint32_t size = sizeof names, count = 0;
        EXPECT_EQ(tk().ListReaders(names, &size, &count), TK_OK);
        const double before = cpuSeconds();
        std::thread plugger([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            plug(token, 2);
        });
        char name[260] = {};
        uint32_t nameSize = sizeof name, code = 0;
        const TK_RV rv = tk().WaitForDevEvent(name, &nameSize, &code);
        plugger.join();
        EXPECT_EQ(rv, TK_OK);
        EXPECT_EQ(code, TK_EVENT_INSERTED);
        return {name, cpuSeconds() - before};
    }
};

// One token holding every shape of object the mapping must name.
TEST_F(P11Mapping, ContainersFromCertificatesAndKeys) {
    MadeToken token = makeToken();
    cert(token, "Signer", "01", "digitalSignature");
    cert(token, "Encryptor", "02", "keyEncipherment");
    cert(token, "Lonely", "03", "keyEncipherment", "nokey");
    cert(token, "NoId", "04", "nonRepudiation", "noid");
    cert(token, "Pair", "05", "digitalSignature");
    cert(token, "Pair", "05", "keyAgreement", "nokey");
    cert(token, "Twin A", "06", "digitalSignature", "nokey");
    cert(token, "Twin B", "06", "digitalSignature", "nokey");
    cert(token, "", "07", "keyEncipherment", "nolabel");
    TK_HANDLE dev = connect(plug(token, 0));

    const uint32_t sign = TK_CONTAINER_SIGN_CERT, signKey = TK_CONTAINER_SIGN_KEY;
    const uint32_t exch = TK_CONTAINER_EXCH_CERT, exchKey = TK_CONTAINER_EXCH_KEY;
    const std::map<std::string, uint32_t> expected = {
        {"Signer", sign | signKey},
        {"Encryptor", exch | exchKey},
        {"Lonely", exch},                          // no private key
        {"NoId", sign},                            // without CKA_ID: a container of its own
        {"Pair", sign | signKey | exch | exchKey}, // two kinds under one CKA_ID
        {"Twin A", sign},                          // two of one kind: the second stands alone
        {"Twin B", sign},
        {"07", exch | exchKey}, // no label: the hex id
    };
    // The same before and after the login that shows the private keys.
    EXPECT_EQ(containerFlags(dev), expected);
    verify(dev);
    EXPECT_EQ(containerFlags(dev), expected);

    uint32_t length = 0;
    EXPECT_EQ(tk().ReadCert(dev, "NoId", TK_KEY_SIGNATURE, nullptr, &length), TK_OK);
    EXPECT_GT(length, 100u);
}

// A token that keeps no public keys and hides its private keys until login:
// before login a certificate with a CKA_ID is taken to have its key (so the
// insertion registers it); the login shows which keys are really there.
TEST_F(P11Mapping, KeysHiddenUntilLoginArePresumedByTheirId) {
    MadeToken token = makeToken();
    cert(token, "Hidden", "01", "digitalSignature", "nopub");
    cert(token, "Loose", "02", "keyEncipherment", "nokey");
    cert(token, "NoId", "03", "nonRepudiation", "noid");
    TK_HANDLE dev = connect(plug(token, 0));

    const uint32_t sign = TK_CONTAINER_SIGN_CERT, signKey = TK_CONTAINER_SIGN_KEY;
    const uint32_t exch = TK_CONTAINER_EXCH_CERT, exchKey = TK_CONTAINER_EXCH_KEY;
    EXPECT_EQ(containerFlags(dev), (std::map<std::string, uint32_t>{
                                       {"Hidden", sign | signKey},
                                       {"Loose", exch | exchKey}, // cannot be told apart yet
                                       {"NoId", sign},            // no id, no key to presume
                                   }));
    verify(dev);
    EXPECT_EQ(containerFlags(dev), (std::map<std::string, uint32_t>{
                                       {"Hidden", sign | signKey},
                                       {"Loose", exch},
                                       {"NoId", sign},
                                   }));
}

// Every pass of the manager reads the token again: what another program added
// or destroyed between two passes on one connection shows in the second. A pass
// as the manager makes it: the walk of the application, then the listing of the
// connection (the reminder check), each listing first finding its buffer too
// small; the reads that follow agree with the listings.
TEST_F(P11Mapping, EachPassSeesWhatAnotherProgramChanged) {
    MadeToken token = makeToken();
    cert(token, "Alpha", "01", "digitalSignature");
    cert(token, "Beta", "02", "keyEncipherment");
    const std::string reader = plug(token, 0);
    TK_HANDLE dev = connect(reader);
    auto list = [&](TK_HANDLE handle) {
        char small[4];
        uint32_t size = sizeof small, count = 0;
        EXPECT_EQ(tk().EnumContainer(handle, small, &size, &count), TK_ERR_BUFFER_TOO_SMALL);
        const std::map<std::string, uint32_t> flags = containerFlags(handle);
        uint32_t need = 1;
        for (const auto& [name, f] : flags)
            need += static_cast<uint32_t>(name.size() + 1);
        EXPECT_EQ(size, need);
        return flags;
    };
    auto pass = [&] {
        char apps[64];
        uint32_t size = sizeof apps, count = 0;
        EXPECT_EQ(tk().EnumApplication(dev, apps, &size, &count), TK_OK);
        TK_HANDLE app = openApp(dev);
        const std::map<std::string, uint32_t> walked = list(app);
        EXPECT_EQ(tk().CloseApplication(app), TK_OK);
        EXPECT_EQ(list(dev), walked);
        return walked;
    };
    const uint32_t signPair = TK_CONTAINER_SIGN_CERT | TK_CONTAINER_SIGN_KEY;
    const uint32_t exchPair = TK_CONTAINER_EXCH_CERT | TK_CONTAINER_EXCH_KEY;
    EXPECT_EQ(pass(), (std::map<std::string, uint32_t>{{"Alpha", signPair}, {"Beta", exchPair}}));
    uint32_t length = 0;
    ASSERT_EQ(tk().ReadCert(dev, "Beta", TK_KEY_EXCHANGE, nullptr, &length), TK_OK);

    cert(token, "Gamma", "03", "digitalSignature");
    ASSERT_EQ(hsm().script({"delete", hsm().dir(), token.id, "12345678", "02"}), 0);
    EXPECT_EQ(pass(), (std::map<std::string, uint32_t>{{"Alpha", signPair}, {"Gamma", signPair}}));
    EXPECT_EQ(tk().ReadCert(dev, "Beta", TK_KEY_EXCHANGE, nullptr, &length), TK_ERR_NOT_FOUND);
    EXPECT_EQ(tk().ReadCert(dev, "Gamma", TK_KEY_SIGNATURE, nullptr, &length), TK_OK);

    // A listing of the connection alone reads afresh too, and so does a new
    // connection's first read, even while the last reading is still recent.
    ASSERT_EQ(hsm().script({"delete", hsm().dir(), token.id, "12345678", "03"}), 0);
    EXPECT_EQ(list(dev), (std::map<std::string, uint32_t>{{"Alpha", signPair}}));
    ASSERT_EQ(hsm().script({"delete", hsm().dir(), token.id, "12345678", "01"}), 0);
    TK_HANDLE second = connect(reader);
    EXPECT_EQ(tk().ReadCert(second, "Alpha", TK_KEY_SIGNATURE, nullptr, &length), TK_ERR_NOT_FOUND);
}

TEST_F(P11Mapping, AlreadyLoggedInStillChecksThePin) {
    std::string reader = plug(makeToken(), 0);
    TK_HANDLE first = connect(reader);
    TK_HANDLE second = connect(reader);
    verify(first);
    uint8_t retries = 0;
    EXPECT_EQ(tk().VerifyUserPin(second, "00000000", &retries), TK_ERR_PIN_INCORRECT)
        << "a token already logged in must not take any PIN";
    EXPECT_EQ(retries, 2);
    std::vector<uint8_t> p12 = makePkcs12(false, "pw");
    EXPECT_EQ(tk().WritePfx(first, "X", 0, p12.data(), static_cast<uint32_t>(p12.size()), "pw"),
              TK_ERR_NEED_USER_PIN)
        << "the failed check logged the token out for every connection";
    EXPECT_EQ(tk().VerifyUserPin(second, "12345678", &retries), TK_OK);
    EXPECT_EQ(retries, 3);
}

// A PIN changed through the middleware is the token's PIN for every program.
TEST_F(P11Mapping, ChangedPinOpensTheTokenForOtherPrograms) {
    MadeToken token = makeToken();
    TK_HANDLE dev = connect(plug(token, 0));
    uint8_t retries = 0;
    ASSERT_EQ(tk().ChangeUserPin(dev, "12345678", "24681357", &retries), TK_OK);
    auto login = [&](const char* pin) {
        const std::string cmd =
            "pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label '" + token.id +
            "' --login --pin " + pin + " --list-objects >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    };
    EXPECT_TRUE(login("24681357"));
    EXPECT_FALSE(login("12345678"));
}

TEST_F(P11Mapping, SizesAndLabels) {
    TK_HANDLE dev = connect(plug(makeToken(), 0));
    struct Case {
        const char* sizes;
        TK_RV total;
        uint32_t totalKb;
        TK_RV free;
        uint32_t freeBytes;
    } cases[] = {
        {"- - - -", TK_ERR_NOT_FOUND, 0, TK_ERR_NOT_FOUND, 0},
        {"65536 1024 - -", TK_OK, 64, TK_OK, 1024},
        {"65536 - 65536 2048", TK_OK, 128, TK_OK, 2048},
    };
    for (const Case& c : cases) {
        hsm().setFault("sizes", c.sizes);
        uint32_t value = 12345;
        EXPECT_EQ(tk().GetTotalSize(dev, &value), c.total) << c.sizes;
        if (c.total == TK_OK) {
            EXPECT_EQ(value, c.totalKb) << c.sizes;
        }
        EXPECT_EQ(tk().GetFreeSize(dev, &value), c.free) << c.sizes;
        if (c.free == TK_OK) {
            EXPECT_EQ(value, c.freeBytes) << c.sizes;
        }
    }

    struct Label {
        std::string bytes;
        std::string text;
    } labels[] = {
        {"\xff\xfeLabel\xc3", "??Label?"},
        {"Caf\xc3\xa9 \xe4\xb8\xad", "Caf\xc3\xa9 \xe4\xb8\xad"},
        {"\xed\xa0\x80 surrogate", "??? surrogate"},
    };
    for (const Label& l : labels) {
        hsm().setFault("label", l.bytes);
        char text[TK_TEXT_BUFFER];
        uint32_t length = 0;
        ASSERT_EQ(tk().ReadLabel(dev, text, &length), TK_OK);
        EXPECT_EQ(std::string(text), l.text);
    }
}

// The spare slot SoftHSM2 keeps for a new token is a reader without a token.
TEST_F(P11Mapping, UninitialisedSlotIsNoToken) {
    makeToken();
    setenv("KX_PKCS11_MODULE", "/usr/lib/softhsm/libsofthsm2.so", 1);
    char names[1024];
    uint32_t size = sizeof names, count = 0;
    ASSERT_EQ(tk().ListReaders(names, &size, &count), TK_OK);
    ASSERT_EQ(count, 2u);
    int present = 0;
    for (const std::string& reader : splitMultiString(names, size)) {
        uint32_t state = 0;
        ASSERT_EQ(tk().GetDevState(reader.c_str(), &state), TK_OK);
        TK_HANDLE dev = 0;
        if (state == TK_STATE_PRESENT) {
            ++present;
            EXPECT_EQ(tk().ConnectDev(reader.c_str(), &dev), TK_OK);
        } else {
            EXPECT_EQ(tk().ConnectDev(reader.c_str(), &dev), TK_ERR_NO_TOKEN);
        }
    }
    EXPECT_EQ(present, 1);
}

TEST_F(P11Mapping, DeviceRemovedInTheMiddleOfAReadEndsTheConnection) {
    MadeToken token = makeToken();
    cert(token, "Signer", "01", "digitalSignature");
    std::string reader = plug(token, 0);
    TK_HANDLE dev = connect(reader);
    hsm().setFault("removed_on_value");
    StderrCapture log(m_dir + "/stderr.txt");
    char names[512];
    uint32_t size = sizeof names, count = 0;
    EXPECT_EQ(tk().EnumContainer(dev, names, &size, &count), TK_ERR_NO_TOKEN);
    uint32_t type = 0;
    EXPECT_EQ(tk().GetDevType(dev, &type), TK_ERR_NO_TOKEN);
    EXPECT_NE(log.text().find("CKR_DEVICE_REMOVED"), std::string::npos);
    std::filesystem::remove(m_dir + "/slots/fault.removed_on_value");
    TK_HANDLE fresh = connect(reader);
    size = sizeof names;
    EXPECT_EQ(tk().EnumContainer(fresh, names, &size, &count), TK_OK);
    EXPECT_EQ(count, 1u);
}

// Certificates of any length: one that fits the room the middleware gives a
// value in its first call, and one beyond it, read length first.
TEST_F(P11Mapping, LargeCertificatesRoundTrip) {
    TK_HANDLE dev = connect(plug(makeToken(), 0));
    verify(dev);
    for (size_t padding : {7000u, 20000u}) {
        const std::string name = "Big " + std::to_string(padding);
        std::vector<uint8_t> cert;
        std::vector<uint8_t> p12 = makePkcs12(true, "pw", &cert, padding);
        ASSERT_GT(cert.size(), padding);
        ASSERT_EQ(tk().WritePfx(dev, name.c_str(), 0, p12.data(), static_cast<uint32_t>(p12.size()),
                                "pw"),
                  TK_OK);
        std::vector<uint8_t> back(cert.size() + 1000);
        uint32_t length = static_cast<uint32_t>(back.size());
        ASSERT_EQ(tk().ReadCert(dev, name.c_str(), TK_KEY_SIGNATURE, back.data(), &length), TK_OK)
            << name;
        back.resize(length);
        EXPECT_EQ(back, cert) << name;
    }
}

// A module whose wait hangs, or fails at once, still gets its insertions
// seen, without the waiting thread spinning.
TEST_F(P11Mapping, HangingModuleWaitFallsBackToThePoll) {
    hsm().setFault("wait_hang");
    auto [reader, cpu] = eventWhilePlugging(makeToken());
    EXPECT_EQ(reader, "Test Reader 2");
    EXPECT_LT(cpu, 0.5) << "the wait spun";
}

TEST_F(P11Mapping, FailingModuleWaitFallsBackToThePoll) {
    hsm().setFault("wait_error");
    StderrCapture log(m_dir + "/stderr.txt");
    auto [reader, cpu] = eventWhilePlugging(makeToken());
    EXPECT_EQ(reader, "Test Reader 2");
    EXPECT_LT(cpu, 0.5) << "the wait spun";
    EXPECT_NE(log.text().find("C_WaitForSlotEvent failed at once"), std::string::npos);
}

// Modules that cannot be used: each in a process of its own, which must end
// with a clear status and a log line naming the problem.
TEST_F(P11Mapping, UnusableModulesGiveAStatusAndALogLine) {
    const std::string text = m_dir + "/not-a-module.so";
    std::ofstream(text) << "not a library\n";
    const std::string config = m_dir + "/config";
    std::filesystem::create_directories(config + "/kxmanager");
    std::ofstream(config + "/kxmanager/pkcs11.conf")
        << "# the module\n  module = /nonexistent/from-config.so \n";
    struct Case {
        const char* what;
        std::string module; // empty: from the configuration file
        const char* fault;
        std::string log;
    } cases[] = {
        {"missing file", "/nonexistent/module.so", "",
         "cannot load PKCS #11 module /nonexistent/module.so"},
        {"configuration file", "", "", "/nonexistent/from-config.so"},
        {"not a library", text, "", "cannot load PKCS #11 module " + text},
        {"no PKCS #11 entry", executableDir() + "/libtkmw_a.so", "", "is not a PKCS #11 module"},
        {"C_Initialize fails", executableDir() + "/libkxp11_testslots.so", "init",
         "failed: CKR_DEVICE_ERROR"},
    };
    for (const Case& c : cases) {
        if (*c.fault != '\0')
            hsm().setFault(c.fault);
        const std::string env =
            (c.module.empty()
                 ? std::string("env -u KX_PKCS11_MODULE XDG_CONFIG_HOME='") + config + "' "
                 : "KX_PKCS11_MODULE='" + c.module + "' ");
        const std::string out = m_dir + "/out.txt";
        for (const char* what : {"list", "diagnose"}) {
            const std::string cmd = env + "timeout 30 '" + executableDir() + "/p11probe' '" +
                                    executableDir() + "/libtkmw_p11.so' " + what + " >'" + out +
                                    "' 2>&1";
            const int rc = std::system(cmd.c_str());
            std::ifstream in(out);
            const std::string output(std::istreambuf_iterator<char>(in), {});
            if (std::string(what) == "list") {
                EXPECT_EQ(WEXITSTATUS(rc), 1) << c.what << ": " << output;
                EXPECT_NE(output.find("TK_ListReaders: 0x88000001"), std::string::npos)
                    << c.what << ": " << output;
                EXPECT_NE(output.find(c.log), std::string::npos) << c.what << ": " << output;
            } else {
                EXPECT_EQ(WEXITSTATUS(rc), 0) << c.what << ": " << output;
                EXPECT_NE(output.find("loaded: no"), std::string::npos) << c.what << ": " << output;
            }
        }
        std::filesystem::remove(m_dir + "/slots/fault." + std::string(c.fault));
    }
}
