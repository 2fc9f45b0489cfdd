// The import dialogs and the Import command, offscreen, with the virtual token
// middleware: what the dialogs take from their controls, the name dialog staying
// open on a refusal, the PIN prompt on the token's request, and the messages the
// user gets. Modal dialogs are answered from a timer, as a user would.
#include "pages/CKxCertImportConNameDlg.h"
#include "pages/CKxCertImportMgrDlg.h"
#include "pages/PfxImportCommand.h"

#include "controls/CSecureEditEx.h"
#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "gui/MemoryScan.h"
#include "gui/PinPromptDriver.h"
#include "monitor/DeviceMonitor.h"
#include "platform/CertStore.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"
#include "token/TokenApi.h"
#include "unit/SimHarness.h"
#include "unit/pfx/PfxFixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using kx::CKxCertImportConNameDlg;
using kx::CKxCertImportMgrDlg;
using kxtest::PfxFixture;
using kxtest::PinPromptDriver;
using kxtest::SimHarness;
namespace textid = kx::textid;

namespace {

// Tests the PKCS #12 import dialogs and the Import command against a virtual token holding one
// signature container named Signed, with PIN kPin. ModalDriver polls every 5 ms and runs queued
// actions, in order, for the import and container-name dialogs. PinPromptDriver answers or cancels
// the PIN prompt and counts how many prompts appeared. The ImportCommand cases share one fixture,
// so the list, the token and the prompt count carry over from case to case, and the certificate
// store is checked at the end. A final test scans process memory for the password's tail before
// and after an import.
constexpr const char* kPin = "12345678";

// A missing child is reported as a non-fatal failure that names it; callers use the result
// directly.
template <typename W> W* child(QWidget* parent, const char* name) {
    W* w = parent->findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Answers modal dialogs by object name, in the order queued. A modal dialog of
// the queue's kind that is still up when its answers ran out is cancelled, so a
// test never hangs.
class ModalDriver {
public:
    using Action = std::function<void(QWidget*)>;
    ModalDriver() {
        m_timer.setInterval(5);
        // The timer runs from construction until the driver is destroyed, so it answers dialogs
        // that open inside any blocking call made while the driver exists.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }
    void then(const char* dialog, Action action) { m_queue.push_back({dialog, action}); }
    bool done() const { return m_queue.empty(); }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        // m_busy guards against re-entry: an action that clicks OK can start a nested event loop
        // in which the timer fires again, and that inner poll must not act on the same dialog.
        if (m_busy || modal == nullptr || !modal->isVisible())
            return;
        const QString name = modal->objectName();
        if (name != QLatin1String("certImportDialog") &&
            name != QLatin1String("containerNameDialog"))
            return; // the PIN prompt has its own driver
        m_busy = true;
        // Only the front step is tried, and only when its dialog name matches the active one; any
        // other poll counts as idle.
        if (!m_queue.empty() && name == QLatin1String(m_queue.front().dialog)) {
            Step step = m_queue.front();
            m_queue.pop_front();
            step.action(modal);
        } else if (++m_idle > 100) {
            ADD_FAILURE() << "unexpected dialog " << name.toStdString();
            static_cast<QDialog*>(modal)->reject();
        }
        m_busy = false;
    }
    struct Step {
        const char* dialog;
        Action action;
    };
    std::deque<Step> m_queue;
    QTimer m_timer;
    bool m_busy = false;
    int m_idle = 0;
};

// Fills the import dialog and presses OK.
ModalDriver::Action importDialog(const std::string& path, const std::string& password,
                                 bool customName) {
    // Path and password are captured by value because the action runs later, from the driver's
    // timer.
    return [=](QWidget* dialog) {
        child<QLineEdit>(dialog, "pfxPathEdit")->setText(QString::fromStdString(path));
        // typeKeys sends key events, so the secure edit receives the password the way it would
        // from a user.
        kxtest::typeKeys(child<kx::CSecureEditEx>(dialog, "pfxPasswordEdit"), password);
        child<QCheckBox>(dialog, "customNameCheck")->setChecked(customName);
        QTest::mouseClick(child<QPushButton>(dialog, "importOkButton"), Qt::LeftButton);
    };
}

ModalDriver::Action nameDialog(const std::string& name) {
    return [=](QWidget* dialog) {
        child<QLineEdit>(dialog, "containerNameEdit")->setText(QString::fromStdString(name));
        QTest::mouseClick(child<QPushButton>(dialog, "containerNameOkButton"), Qt::LeftButton);
    };
}

class PfxDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        kxtest::guiApplication("pfx_dialogs_test", kxtest::Broadcasts::ThisProcess);
        kx::SetUiLanguage(kx::LangEnglish);
        kxtest::PfxFixtureDir();
        m_token = m_sim.makeToken("t.tok", {"--pin", kPin});
        ASSERT_FALSE(m_token.empty());
        ASSERT_EQ(SimHarness::tksim(
                      {"import-p12", m_token, "Signed", PfxFixture("user-sig.p12"), "secret"}),
                  0);
        ASSERT_TRUE(m_sim.insert(m_token, SimHarness::kReader0));
        m_monitor = std::make_unique<kx::DeviceMonitor>(table(), [](QObject*, uint32_t) {});
        ASSERT_TRUE(m_monitor->EnsureReady());
        ASSERT_EQ(m_monitor->DeviceCount(), 1);
        // The handle of the only device is kept for RunPfxImport and for the name dialog.
        m_device = m_monitor->Devices()[0].handle;
        // m_page serves as the parent for the dialogs the command opens.
        m_page = std::make_unique<QWidget>();
    }
    void TearDown() override {
        m_page.reset();
        m_monitor.reset();
        m_sim.remove(SimHarness::kReader0);
    }

    kx::FunctionTable& table() { return kx::GetFunctionTable(); }

    bool runImport() {
        return kx::RunPfxImport(m_page.get(), *m_monitor, table(), m_device, m_list);
    }

    // Each text is prefixed by its kind, with every kind other than Transient written as "box: ",
    // and the capture is cleared so each case sees only its own messages.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& m : m_capture.messages())
            out.push_back(
                (m.kind == kx::MessageCapture::Kind::Transient ? "transient: " : "box: ") + m.text);
        m_capture.clear();
        return out;
    }

    static std::string text(uint32_t id) { return kx::LookupText(id); }

    SimHarness m_sim;
    kx::MessageCapture m_capture;
    std::string m_token;
    std::unique_ptr<kx::DeviceMonitor> m_monitor;
    TK_HANDLE m_device = 0;
    std::unique_ptr<QWidget> m_page;
    std::vector<kx::CertRecord> m_list;
};

} // namespace

// Each table holds label|pattern pairs ending in "||": a pair becomes "label (patterns)" with ";"
// turned into a space, a label without a pattern is dropped, and an empty table gives no filters.
TEST(PfxFileFilters, FromTheTableText) {
    struct Case {
        const char* table;
        QStringList filters;
    };
    const std::vector<Case> cases = {
        {"Persanal exchange file-PKCS #12(*.pfx)|*.pfx|PKCS #12(*.p12)|*.p12||",
         {"Persanal exchange file-PKCS #12(*.pfx) (*.pfx)", "PKCS #12(*.p12) (*.p12)"}},
        {"Both|*.pfx;*.p12||", {"Both (*.pfx *.p12)"}},
        {"Odd|*.pfx|Dangling", {"Odd (*.pfx)"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kx::FileDialogFilters(c.table), c.filters) << c.table;
}

TEST_F(PfxDialogs, ImportDialogTakesItsControlsAndKeepsNoPassword) {
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Escape");
        CKxCertImportMgrDlg dialog;
        dialog.show();
        auto* edit = dialog.passwordEdit();
        child<QLineEdit>(&dialog, "pfxPathEdit")->setText(QStringLiteral("/tmp/ä.p12"));
        kxtest::typeKeys(edit, "se cret");
        child<QCheckBox>(&dialog, "customNameCheck")->setChecked(true);
        EXPECT_NE(edit->text().toStdString(), "se cret") << "the widget shows stars";
        if (ok) {
            QTest::mouseClick(child<QPushButton>(&dialog, "importOkButton"), Qt::LeftButton);
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.filePath(), "/tmp/ä.p12");
            // password() returns what was typed only when OK closed the dialog; after Escape it is
            // empty.
            EXPECT_STREQ(dialog.password().c_str(), "se cret");
            EXPECT_TRUE(dialog.customName());
        } else {
            QTest::keyClick(&dialog, Qt::Key_Escape);
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            EXPECT_TRUE(dialog.password().empty());
        }
        EXPECT_EQ(edit->secureLength(), 0) << "the edit is wiped when the dialog closes";
        EXPECT_EQ(dialog.windowTitle().toStdString(), text(textid::ImportTitle));
    }
}

TEST_F(PfxDialogs, BrowsePutsTheChosenFileIntoThePathEdit) {
    CKxCertImportMgrDlg dialog;
    dialog.show();
    const QString file = QString::fromStdString(PfxFixture("user-sig.p12"));
    QString title;
    QStringList filters;
    QString suffix;
    // The zero-delay timer runs inside the file chooser's modal loop, which the Browse click
    // opens.
    QTimer::singleShot(0, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(chooser, nullptr);
        title = chooser->windowTitle();
        filters = chooser->nameFilters();
        suffix = chooser->defaultSuffix();
        chooser->selectFile(file);
        static_cast<QDialog*>(chooser)->accept(); // QFileDialog::accept, as OK does
    });
    QTest::mouseClick(child<QPushButton>(&dialog, "browseButton"), Qt::LeftButton);
    EXPECT_EQ(title.toStdString(), text(textid::ToolTitle));
    EXPECT_EQ(filters, kx::FileDialogFilters(text(textid::ImportFileFilter)));
    EXPECT_EQ(suffix, "pfx");
    EXPECT_EQ(child<QLineEdit>(&dialog, "pfxPathEdit")->text(), file);
}

TEST_F(PfxDialogs, NameDialogStaysOpenOnRefusal) {
    struct Case {
        const char* what;
        std::string name;
        std::string file;
        bool accepted;
        std::vector<std::string> messages;
    };
    // Refusals keep the dialog visible with result 0: an empty name, a signature file over an
    // existing signature container, or a missing file under an existing name. A self-signed-only
    // file is refused with no message, and a new name is accepted without the file being read.
    const std::vector<Case> cases = {
        {"empty", "", PfxFixture("user-sig.p12"), false, {"box: Invalid Container name"}},
        {"signature over a signature",
         "Signed",
         PfxFixture("user-sig.p12"),
         false,
         {"box: Container Already Exist"}},
        {"exchange next to a signature", "Signed", PfxFixture("user-ex.p12"), true, {}},
        {"self-signed only", "Signed", PfxFixture("self-signed.p12"), false, {}},
        {"missing file, existing name",
         "Signed",
         m_sim.dir() + "/none.p12",
         false,
         {"box: Open local pfx file failed"}},
        {"new name, file not read", "Mine", m_sim.dir() + "/none.p12", true, {}},
    };
    // The container list is read once and passed to every dialog, so each case is checked against
    // the token as set up.
    kx::PfxImport import(table(), m_device);
    const kx::PfxImport::Containers containers = import.ListContainers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKxCertImportConNameDlg dialog(table(), m_device, containers, c.file,
                                       kx::SecretText("secret"));
        dialog.show();
        nameDialog(c.name)(&dialog);
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        // result() stays 0 while the dialog is open, because neither accept nor reject has run.
        EXPECT_EQ(dialog.result(), c.accepted ? QDialog::Accepted : 0);
        EXPECT_EQ(messages(), c.messages);
        if (c.accepted) {
            EXPECT_EQ(dialog.containerName(), c.name);
        } else {
            QTest::mouseClick(child<QPushButton>(&dialog, "containerNameCancelButton"),
                              Qt::LeftButton);
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            EXPECT_EQ(dialog.containerName(), "");
        }
    }
}

TEST_F(PfxDialogs, ImportCommand) {
    PinPromptDriver pin;
    ModalDriver modal;
    struct Case {
        const char* what;
        std::function<void()> plan;
        bool imported;
        std::vector<std::string> messages;
        int prompts; // PIN prompts so far
    };
    // Success is reported as a transient message, while refusals come as boxes.
    const std::string ok = "transient: " + text(textid::ImportSucceeded);
    // The cases run in order on one token and one list. prompts is a running count: the PIN is
    // asked once in "PIN prompt cancelled", once more in "PIN typed", and in no later case.
    const std::vector<Case> cases = {
        {"cancelled",
         [&] {
             modal.then("certImportDialog", [](QWidget* d) { static_cast<QDialog*>(d)->reject(); });
         },
         false,
         {},
         0},
        {"no file",
         [&] { modal.then("certImportDialog", importDialog("", "secret", false)); },
         false,
         {"box: You don't select any file"},
         0},
        {"PIN prompt cancelled",
         [&] {
             pin.cancel();
             modal.then("certImportDialog",
                        importDialog(PfxFixture("user-sig.p12"), "secret", false));
         },
         false,
         {},
         1},
        {"PIN typed",
         [&] {
             pin.answerWith(kPin);
             modal.then("certImportDialog",
                        importDialog(PfxFixture("user-sig.p12"), "secret", false));
         },
         true,
         {ok},
         2},
        {"wrong password",
         [&] {
             modal.then("certImportDialog",
                        importDialog(PfxFixture("user-sig.p12"), "Secret", false));
         },
         false,
         {"transient: Wrong pin for p12 cert"},
         2},
        {"not PKCS #12",
         [&] {
             modal.then("certImportDialog",
                        importDialog(PfxFixture("not-p12.p12"), "secret", false));
         },
         false,
         {"transient: Analysis p12 cert failed"},
         2},
        {"custom name refused, then another",
         [&] {
             modal.then("certImportDialog",
                        importDialog(PfxFixture("user-sig.p12"), "secret", true));
             modal.then("containerNameDialog", nameDialog("Signed"));
             modal.then("containerNameDialog", nameDialog("Mine"));
         },
         true,
         {"box: Container Already Exist", ok},
         2},
        {"password over 1025 characters",
         [&] {
             // 1026 characters is one past the limit the case names; the box appears and the PIN
             // prompt count does not change.
             modal.then("certImportDialog",
                        importDialog(PfxFixture("user-sig.p12"), std::string(1026, 'p'), false));
         },
         false,
         {"box: " + text(textid::PfxPasswordTooLong)},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // before lets each case check that at most one record was added.
        const size_t before = m_list.size();
        c.plan();
        EXPECT_EQ(runImport(), c.imported);
        EXPECT_TRUE(modal.done());
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(pin.prompts(), c.prompts);
        EXPECT_EQ(m_list.size(), before + (c.imported ? 1 : 0));
    }
    // The new rows: signature certificates at the end of the list, no application
    // name, the second in the container the user named; both registered.
    ASSERT_EQ(m_list.size(), 2u);
    // The first import used no custom name, so its container got a 36-character generated name.
    EXPECT_EQ(m_list[0].containerName.size(), 36u);
    EXPECT_EQ(m_list[1].containerName, "Mine");
    for (const kx::CertRecord& record : m_list) {
        EXPECT_EQ(record.keyKind, kx::kKeyKindSignature);
        EXPECT_EQ(record.applicationName, "");
    }
    // A new store handle is opened and enumerated, and each entry's key-provider info supplies the
    // container name compared below.
    kx::CertStore store;
    std::vector<int64_t> ids;
    ASSERT_EQ(store.Open(), kx::CertStore::Ok);
    ASSERT_EQ(store.Enumerate(ids), kx::CertStore::Ok);
    std::vector<std::string> registered;
    for (int64_t id : ids) {
        kx::KeyProvInfo info;
        store.GetKeyProvInfo(id, info);
        registered.push_back(info.containerName);
    }
    // The token's own certificate came in with the first enumeration.
    EXPECT_EQ(registered, (std::vector<std::string>{"Signed", m_list[0].containerName, "Mine"}));
}

// The password of hidden.p12, each byte XOR 0x5A, so that the test's own image
// does not hold it. Memory is searched for its second half: freeing a block
// overwrites its first bytes with the allocator's pointers, so a whole-password
// search would miss a copy that was freed without being wiped.
const kxtest::MaskedSecret kHiddenPassword(
    std::string("\x3f\x34\x63\x6e\x3c\x3f\x30\x63\x2b\x14\x17\x6c\x30\x3d\x2e\x29\x6f\x17\x1d\x3f"
                "\x0c\x11\x1c\x37\x6c\x22\x2e\x19\x28\x38\x3f\x2f\x68\x29\x2f\x16\x29\x1b\x62\x31",
                40));
// The last 20 of the 40 masked bytes of kHiddenPassword, which is the half the scan searches for.
const kxtest::MaskedSecret kHiddenTail(std::string(
    "\x0c\x11\x1c\x37\x6c\x22\x2e\x19\x28\x38\x3f\x2f\x68\x29\x2f\x16\x29\x1b\x62\x31", 20));

TEST_F(PfxDialogs, NoCopyOfThePasswordStaysInMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer's shadow memory makes a scan of the whole "
                    "process take hours";
#endif
    // The narrow count must start at zero, so any hit afterwards can only come from the import.
    ASSERT_EQ(kxtest::ScanOwnMemory(kHiddenTail).narrow, 0u);
    PinPromptDriver pin;
    pin.answerWith(kPin);
    ModalDriver modal;
    // Typed key by key; the name check opens the file with it, then the write.
    modal.then("certImportDialog", [](QWidget* dialog) {
        child<QLineEdit>(dialog, "pfxPathEdit")
            ->setText(QString::fromStdString(PfxFixture("hidden.p12")));
        auto* edit = child<kx::CSecureEditEx>(dialog, "pfxPasswordEdit");
        // Each character is sent as its own key click, so the test never passes the whole password
        // as one string.
        for (std::size_t i = 0; i < kHiddenPassword.size(); ++i)
            QTest::keyClick(edit, kHiddenPassword.at(i));
        child<QCheckBox>(dialog, "customNameCheck")->setChecked(true);
        QTest::mouseClick(child<QPushButton>(dialog, "importOkButton"), Qt::LeftButton);
    });
    // The name Signed is accepted here because the exchange key in hidden.p12 may sit beside the
    // existing signature.
    modal.then("containerNameDialog", nameDialog("Signed"));
    EXPECT_TRUE(runImport());
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"transient: " + text(textid::ImportSucceeded)}));
    // The list did not hold the container's signature certificate yet: both come.
    ASSERT_EQ(m_list.size(), 2u);
    EXPECT_EQ(m_list[1].keyKind, kx::kKeyKindExchange);

    const auto after = kxtest::ScanOwnMemory(kHiddenTail);
    // Over a million bytes scanned shows the scan covered real memory and did not stop early.
    EXPECT_GT(after.bytesScanned, 1000000u);
    EXPECT_EQ(after.narrow, 0u);
    // No check of the UTF-16 form: OpenSSL's PKCS #12 key derivation (used by the
    // MAC check here and in the middleware) frees its UTF-16 copy of the password
    // without wiping it, so one may or may not still be in freed memory.
}
