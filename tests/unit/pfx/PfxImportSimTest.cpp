// The PKCS #12 import against the virtual token middleware: the container-name
// check, fresh container names, the PIN question, reading back and registering,
// and bad input that must leave the token's other containers as they were.
#include "cert/PfxFile.h"
#include "monitor/DeviceMonitor.h"
#include "monitor/PfxImport.h"
#include "platform/CertStore.h"
#include "text/TextIds.h"
#include "token/TokenApi.h"
#include "token/TokenLibrary.h"
#include "unit/SimHarness.h"
#include "unit/certs/TestCerts.h"
#include "unit/pfx/PfxFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using kx::PfxImport;
using kx::PfxMessage;
using kx::SecretText;
using kxtest::PfxFixture;
using kxtest::SimHarness;
namespace textid = kx::textid;

namespace {

// The user PIN that pinPrompt verifies. Tests that expect a verified PIN need the simulated token
// to accept it.
constexpr const char* kPin = "12345678";

class PfxImportTest : public ::testing::Test {
protected:
    // The fixture script runs first, before the simulator, so its temporary folder exists when
    // tksim imports from it. The middleware is loaded from the executable's folder. The token gets
    // two containers, is inserted in reader 0, and is connected.
    void SetUp() override {
        kxtest::PfxFixtureDir();
        m_sim = std::make_unique<SimHarness>();
        m_library = std::make_unique<kx::TokenLibrary>("libtkmw_a.so",
                                                       kx::TokenLibrary::ExecutableDirectory(), "");
        // Load reports success with 1.
        ASSERT_EQ(m_library->Load(), 1);
        m_token = m_sim->makeToken("t.tok");
        ASSERT_FALSE(m_token.empty());
        // A signature container and an exchange container to import next to.
        ASSERT_EQ(SimHarness::tksim(
                      {"import-p12", m_token, "Signed", PfxFixture("user-sig.p12"), "secret"}),
                  0);
        ASSERT_EQ(SimHarness::tksim(
                      {"import-p12", m_token, "Exchange", PfxFixture("user-ex.p12"), "secret"}),
                  0);
        ASSERT_TRUE(m_sim->insert(m_token, SimHarness::kReader0));
        // m_device is the connection used by import(), containers() and pinPrompt().
        ASSERT_EQ(table().TK_ConnectDev(SimHarness::kReader0, &m_device), TK_OK);
    }
    void TearDown() override {
        // The library is released before the simulator, in reverse order of creation.
        m_library.reset();
        m_sim.reset();
    }

    kx::FunctionTable& table() { return m_library->Table(); }
    // Each call builds a new PfxImport over the same connection. Only token-side state, such as a
    // verified PIN, carries over between calls.
    PfxImport import() { return PfxImport(table(), m_device); }

    // Verifies the PIN on the connection, as the PIN prompt does.
    std::function<bool()> pinPrompt() {
        // Counts each call and answers true only when the token accepts kPin. The retry count is
        // ignored.
        return [this] {
            ++m_pinAsked;
            uint8_t retries = 0;
            return kx::TokenApi(table()).VerifyUserPin(m_device, kPin, &retries) == TK_OK;
        };
    }

    // Each container with its flag word, as the token reports them.
    std::vector<std::string> containers() {
        // One entry per container in ListContainers order, as name:flags with the flags in five
        // upper-case hex digits; for example 0x30000 prints 30000 and 3 prints 00003. The call's
        // result is ignored, so a failed read shows 00000.
        std::vector<std::string> out;
        for (const std::string& name : import().ListContainers().names) {
            uint32_t flags = 0;
            table().TK_GetContainerParam(m_device, name.c_str(), &flags);
            char hex[16];
            std::snprintf(hex, sizeof hex, "%05X", flags);
            out.push_back(name + ":" + hex);
        }
        return out;
    }

    std::vector<std::string> storeContainers() {
        std::vector<std::string> out;
        kx::CertStore store;
        std::vector<int64_t> ids;
        // Opens the default store location. An empty list results when opening or enumeration
        // fails, and a failed GetKeyProvInfo adds an empty name.
        if (store.Open() != kx::CertStore::Ok || store.Enumerate(ids) != kx::CertStore::Ok)
            return out;
        for (int64_t id : ids) {
            kx::KeyProvInfo info;
            store.GetKeyProvInfo(id, info);
            out.push_back(info.containerName);
        }
        return out;
    }

    std::string bigFile() {
        const std::string path = m_sim->dir() + "/big.p12";
        std::ofstream(path).close();
        // 100u << 20 is 104857600 bytes, 100 MiB, made by resizing an empty file rather than
        // writing data.
        std::filesystem::resize_file(path, 100u << 20);
        return path;
    }

    std::unique_ptr<SimHarness> m_sim;
    std::unique_ptr<kx::TokenLibrary> m_library;
    std::string m_token;
    TK_HANDLE m_device = 0;
    int m_pinAsked = 0;
};

// Messages match on kind and text id alone.
bool sameMessage(const PfxMessage& a, const PfxMessage& b) {
    return a.kind == b.kind && a.textId == b.textId;
}

// The message expected when nothing is to be reported.
const PfxMessage kNone{};
PfxMessage box(uint32_t id) {
    return {PfxMessage::Kind::Box, id};
}
PfxMessage transient(uint32_t id) {
    return {PfxMessage::Kind::Transient, id};
}

} // namespace

TEST_F(PfxImportTest, ContainerNameCheck) {
    const std::string missing = m_sim->dir() + "/missing.p12";
    struct Case {
        const char* what;
        std::string name;
        std::string file;
        const char* password;
        PfxImport::NameCheck check;
        PfxMessage message;
    };
    using Check = PfxImport::NameCheck;
    // An existing container is refused only when the file's key kind is one it already holds; the
    // other kind is accepted. A name not in the list is accepted without reading the file. A
    // self-signed-only file or a wrong password gives NoKeyKind with no message, while an
    // unreadable or oversized file also produces a box.
    const std::vector<Case> cases = {
        {"empty name", "", PfxFixture("user-sig.p12"), "secret", Check::Empty,
         box(textid::ContainerNameInvalid)},
        {"signature key into a signature container", "Signed", PfxFixture("user-sig.p12"), "secret",
         Check::AlreadyExists, box(textid::ContainerExists)},
        {"exchange key into a signature container", "Signed", PfxFixture("user-ex.p12"), "secret",
         Check::Accepted, kNone},
        {"exchange key into an exchange container", "Exchange", PfxFixture("user-ex-legacy.p12"),
         "secret", Check::AlreadyExists, box(textid::ContainerExists)},
        {"signature key into an exchange container", "Exchange", PfxFixture("user-sig.p12"),
         "secret", Check::Accepted, kNone},
        {"a new name: the file is not even read", "New one", missing, "secret", Check::Accepted,
         kNone},
        {"names compare case-sensitively", "signed", missing, "secret", Check::Accepted, kNone},
        {"self-signed only: no kind, no message", "Signed", PfxFixture("self-signed.p12"), "secret",
         Check::NoKeyKind, kNone},
        {"wrong password: no kind, no message", "Signed", PfxFixture("user-sig.p12"), "wrong",
         Check::NoKeyKind, kNone},
        {"missing file", "Signed", missing, "secret", Check::NoKeyKind, box(textid::PfxOpenFailed)},
        {"file of 100 MB", "Signed", bigFile(), "secret", Check::NoKeyKind,
         box(textid::PfxTooLarge)},
    };
    const PfxImport::Containers list = import().ListContainers();
    // The two containers made in SetUp, in the order the token lists them.
    ASSERT_EQ(list.names, (std::vector<std::string>{"Signed", "Exchange"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The message starts out non-empty, so each case also proves the check overwrites it, down
        // to kNone when nothing is due.
        PfxMessage message{PfxMessage::Kind::Transient, 1};
        EXPECT_EQ(
            import().CheckContainerName(c.name, list, c.file, SecretText(c.password), message),
            c.check);
        EXPECT_TRUE(sameMessage(message, c.message)) << message.textId;
    }
    // Names past the reported count are not looked at.
    PfxImport::Containers shortList = list;
    // names still holds both entries, but with count 0 none are compared. Signed is therefore
    // treated as a new name.
    shortList.count = 0;
    PfxMessage message;
    EXPECT_EQ(import().CheckContainerName("Signed", shortList, PfxFixture("user-sig.p12"),
                                          SecretText("secret"), message),
              PfxImport::NameCheck::Accepted);
}

TEST_F(PfxImportTest, TwoImportsWithoutANameMakeTwoFreshContainers) {
    // An upper-case GUID in the 8-4-4-4-12 layout.
    const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::vector<kx::CertRecord> list;
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        std::string name;
        // The name starts empty, so the import chooses a fresh one and writes it back into name.
        EXPECT_TRUE(sameMessage(import().Import(PfxFixture("user-sig.p12"), SecretText("secret"),
                                                name, list, pinPrompt()),
                                transient(textid::ImportSucceeded)));
        EXPECT_TRUE(std::regex_match(name, guid)) << name;
        names.push_back(name);
    }
    EXPECT_NE(names[0], names[1]);
    // Only the first import asks, because the second runs on a connection whose PIN is already
    // verified.
    EXPECT_EQ(m_pinAsked, 1) << "the PIN stays verified on the connection";
    // The new records, at the end, with an empty application name.
    ASSERT_EQ(list.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(list[i].containerName, names[i]);
        EXPECT_EQ(list[i].keyKind, kx::kKeyKindSignature);
        EXPECT_EQ(list[i].applicationName, "");
        EXPECT_EQ(list[i].details.subjectName, "Fixture User");
    }
    // The two new containers show the same flags as Signed, and the original two are unchanged.
    EXPECT_EQ(containers(), (std::vector<std::string>{"Signed:30000", "Exchange:00003",
                                                      names[0] + ":30000", names[1] + ":30000"}));
    // Reading them back registered them.
    EXPECT_EQ(storeContainers(), names);
}

TEST_F(PfxImportTest, ImportNextToAKeptCertificateReadsOnlyTheNewOne) {
    std::vector<kx::CertRecord> list;
    kx::CertRecord kept;
    // A record already in the list for Signed, which the import must leave alone.
    kept.keyKind = kx::kKeyKindSignature;
    kept.containerName = "Signed";
    kept.applicationName = "APP1";
    list.push_back(kept);
    std::string name = "Signed";
    EXPECT_TRUE(sameMessage(import().Import(PfxFixture("user-ex-legacy.p12"), SecretText("secret"),
                                            name, list, pinPrompt()),
                            transient(textid::ImportSucceeded)));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].containerName, "Signed");
    EXPECT_EQ(list[1].keyKind, kx::kKeyKindExchange);
    // Signed now shows 30003, its former 30000 together with the 00003 that the exchange container
    // shows.
    EXPECT_EQ(containers()[0], "Signed:30003");
    // The store holds Signed once, registered by the new read and not by the kept record.
    EXPECT_EQ(storeContainers(), (std::vector<std::string>{"Signed"}));
}

TEST_F(PfxImportTest, PasswordsAndAlgorithms) {
    struct Case {
        const char* what;
        std::string file;
        std::string password;
        PfxMessage message;
        int32_t kind; // of the new record, 0 for none
    };
    // Password length has a bound: 1025 characters still reach the decoder and fail as a wrong
    // password, while 1026 are refused with a box before any attempt.
    const std::vector<Case> cases = {
        {"non-ASCII password", PfxFixture("nonascii.p12"), kxtest::kNonAsciiPassword,
         transient(textid::ImportSucceeded), 2},
        {"legacy algorithms", PfxFixture("user-sig-legacy.p12"), "secret",
         transient(textid::ImportSucceeded), 2},
        {"empty password", PfxFixture("nopass.p12"), "", transient(textid::ImportSucceeded), 1},
        {"wrong password", PfxFixture("user-sig.p12"), "Secret",
         transient(textid::PfxWrongPassword), 0},
        {"1025 characters are tried", PfxFixture("user-sig.p12"), std::string(1025, 'x'),
         transient(textid::PfxWrongPassword), 0},
        {"1026 characters are refused", PfxFixture("user-sig.p12"), std::string(1026, 'x'),
         box(textid::PfxPasswordTooLong), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<kx::CertRecord> list;
        std::string name;
        EXPECT_TRUE(sameMessage(
            import().Import(c.file, SecretText(c.password), name, list, pinPrompt()), c.message));
        // A record appears only when the import succeeded, and its key kind is checked against the
        // case.
        EXPECT_EQ(list.size(), c.kind ? 1u : 0u);
        if (c.kind && !list.empty()) {
            EXPECT_EQ(list[0].keyKind, c.kind);
        }
    }
}

TEST_F(PfxImportTest, BadInputChangesNothing) {
    const std::string empty = m_sim->dir() + "/empty.p12";
    std::ofstream(empty).close();
    struct Case {
        const char* what;
        std::string file;
        PfxMessage message;
    };
    // Unreadable content gives a transient parse failure. Size or opening problems give a box; the
    // folder case passes the simulator's directory itself.
    const std::vector<Case> cases = {
        {"truncated", PfxFixture("truncated.p12"), transient(textid::PfxParseFailed)},
        {"not PKCS #12", PfxFixture("not-p12.p12"), transient(textid::PfxParseFailed)},
        {"empty file", empty, transient(textid::PfxParseFailed)},
        {"file of 100 MB", bigFile(), box(textid::PfxTooLarge)},
        {"missing file", m_sim->dir() + "/missing.p12", box(textid::PfxOpenFailed)},
        {"a folder", m_sim->dir(), box(textid::PfxOpenFailed)},
    };
    // A snapshot of the containers, compared after all cases to show no container was touched.
    const std::vector<std::string> before = containers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<kx::CertRecord> list;
        // An existing container name, so a partial write would land next to real keys.
        std::string name = "Signed";
        EXPECT_TRUE(sameMessage(
            import().Import(c.file, SecretText("secret"), name, list, pinPrompt()), c.message));
        EXPECT_TRUE(list.empty());
    }
    EXPECT_EQ(containers(), before);
    EXPECT_TRUE(storeContainers().empty());
}

TEST_F(PfxImportTest, PinQuestion) {
    const std::vector<std::string> before = containers();
    std::vector<kx::CertRecord> list;
    std::string name;
    // Cancelled: nothing written, nothing said.
    EXPECT_TRUE(sameMessage(import().Import(PfxFixture("user-sig.p12"), SecretText("secret"), name,
                                            list, [] { return false; }),
                            kNone));
    // A prompt that says yes without the token agreeing: the repeated write fails.
    name.clear();
    // The prompt answers yes without verifying, so the repeated write still meets the PIN demand
    // and the import ends in a general error.
    EXPECT_TRUE(sameMessage(import().Import(PfxFixture("user-sig.p12"), SecretText("secret"), name,
                                            list, [] { return true; }),
                            transient(textid::GeneralError)));
    // Neither attempt left a container or a record behind.
    EXPECT_EQ(containers(), before);
    EXPECT_TRUE(list.empty());
}

TEST_F(PfxImportTest, TokenRemovedDuringTheImport) {
    const std::vector<std::string> before = containers();
    std::vector<kx::CertRecord> list;
    std::string name;
    // The token goes while the PIN prompt is open.
    auto removeThenVerify = [this] {
        m_sim->remove(SimHarness::kReader0);
        return true;
    };
    EXPECT_TRUE(sameMessage(import().Import(PfxFixture("user-sig.p12"), SecretText("secret"), name,
                                            list, removeThenVerify),
                            transient(textid::GeneralError)));
    EXPECT_TRUE(list.empty());
    // The old handle died with the removal, so the token is reinserted and reconnected before
    // containers() uses m_device.
    ASSERT_TRUE(m_sim->insert(m_token, SimHarness::kReader0));
    ASSERT_EQ(table().TK_ConnectDev(SimHarness::kReader0, &m_device), TK_OK);
    EXPECT_EQ(containers(), before);
}

TEST_F(PfxImportTest, StoreOperationsKeepTheImportRegistered) {
    // A monitor with a callback that does nothing, expected to find exactly the one simulated
    // token.
    kx::DeviceMonitor monitor(*m_library, [](QObject*, uint32_t) {});
    ASSERT_TRUE(monitor.EnsureReady());
    ASSERT_EQ(monitor.DeviceCount(), 1);
    const TK_HANDLE device = monitor.Devices()[0].handle;
    // The import runs on the monitor's own device handle, not the fixture's connection.
    PfxImport onMonitor(table(), device);
    std::vector<kx::CertRecord> list;
    std::string name;
    uint8_t retries = 0;
    // The PIN is verified up front, so the empty std::function passed as the prompt is never
    // called. Calling it would throw std::bad_function_call.
    ASSERT_EQ(kx::TokenApi(table()).VerifyUserPin(device, kPin, &retries), TK_OK);
    EXPECT_TRUE(sameMessage(
        onMonitor.Import(PfxFixture("user-ex.p12"), SecretText("secret"), name, list, {}),
        transient(textid::ImportSucceeded)));
    // After the store update from the monitor, the imported container must still be registered.
    PfxImport::UpdateStore(monitor, device);
    const std::vector<std::string> registered = storeContainers();
    EXPECT_NE(std::find(registered.begin(), registered.end(), name), registered.end());
}
