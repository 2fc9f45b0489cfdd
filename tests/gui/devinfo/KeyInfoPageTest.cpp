// The device information page on the offscreen platform against the virtual
// token middleware: what it shows of tokens of every kind and with failing
// reads, the empty page without a token, and the rename with and without the
// PIN question. Messages are captured, so nothing waits for them.
#include "pages/CKxKeyInfoMgrDlg.h"

#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "gui/PinPromptDriver.h"
#include "monitor/DeviceMonitor.h"
#include "platform/BusMessageEvent.h"
#include "platform/MessageBus.h"
#include "token/FunctionTable.h"
#include "unit/SimHarness.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using kx::CKxKeyInfoMgrDlg;
using kxtest::SimHarness;

namespace {

// Each test fixture's SetUp calls this so that a QApplication exists before any page or widget is
// built.
QApplication& app() {
    // The rename broadcasts to every running manager: keep it inside this process.
    return kxtest::guiApplication("devinfo_test", kxtest::Broadcasts::ThisProcess);
}

// Counts the device event messages that reach it as broadcast copies.
class DeviceEventCounter : public QObject {
public:
    // The wParam of each counted message, in arrival order; a successful rename is expected to add
    // exactly one entry, 0.
    std::vector<quint64> codes;
    // Every bus message event is consumed here and returns true, whether it is counted or not;
    // only other event types reach QObject::event.
    bool event(QEvent* e) override {
        if (e->type() == kx::BusMessageEvent::eventType()) {
            auto* message = static_cast<kx::BusMessageEvent*>(e);
            // Only broadcast copies of the device event message are counted, so a copy sent to one
            // receiver directly is ignored.
            if (message->message() == kx::DeviceEventMessage() && !message->addressed())
                codes.push_back(message->wParam());
            return true;
        }
        return QObject::event(e);
    }
};

// The page's texts by the role of their control.
struct Shown {
    // Each field mirrors one QLineEdit found by object name; a default Shown, all empty, is what a
    // page without a token should show.
    std::string label, type, serial, total, free, manufacturer;
    // The defaulted comparison checks all six strings, so one EXPECT_EQ covers the whole page and
    // prints both sides through the operator below.
    bool operator==(const Shown&) const = default;
};

// A control that cannot be found yields a "<missing name>" marker instead of a null dereference,
// so a renamed control fails the comparison readably.
std::string text(const CKxKeyInfoMgrDlg& page, const char* name) {
    auto* field = page.findChild<QLineEdit*>(QLatin1String(name));
    return field ? field->text().toStdString() : "<missing " + std::string(name) + ">";
}

// The order of the reads matches the member order of Shown, because the braces initialise the
// members in that order.
Shown shown(const CKxKeyInfoMgrDlg& page) {
    return {text(page, "labelEdit"),     text(page, "typeField"),
            text(page, "serialField"),   text(page, "totalSizeField"),
            text(page, "freeSizeField"), text(page, "manufacturerField")};
}

// Lets gtest print a Shown when a comparison of two of them fails.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{label '" << s.label << "', type '" << s.type << "', serial '" << s.serial
               << "', total '" << s.total << "', free '" << s.free << "', manufacturer '"
               << s.manufacturer << "'}";
}

// Checks that the label edit and the modify button are enabled together, then reports that shared
// state.
bool editable(const CKxKeyInfoMgrDlg& page) {
    auto* edit = page.findChild<QLineEdit*>(QStringLiteral("labelEdit"));
    auto* modify = page.findChild<QPushButton*>(QStringLiteral("modifyButton"));
    EXPECT_TRUE(edit && modify);
    EXPECT_EQ(edit->isEnabled(), modify->isEnabled());
    return modify->isEnabled();
}

// Each test gets its own simulated middleware and message capture, and SetUp creates the
// application before either is used by a page.
class KeyInfoPage : public ::testing::Test {
protected:
    void SetUp() override { app(); }

    // Plugs `token` alone and lets the monitor find it as the current token.
    void plugAlone(const std::string& token) {
        // An empty name means makeToken could not create the token file.
        ASSERT_FALSE(token.empty());
        ASSERT_TRUE(m_sim.insert(token, SimHarness::kReader0));
        rescan();
        // Exactly one device, so the page has a single current token to read.
        ASSERT_EQ(kx::GetDeviceMonitor(nullptr).DeviceCount(), 1);
    }
    // Makes the monitor rescan the readers now, instead of waiting for a device event.
    static void rescan() { kx::GetDeviceMonitor(nullptr).Resynchronise(); }

    SimHarness m_sim;
    kx::MessageCapture m_capture;
};

TEST_F(KeyInfoPage, ShowsWhatTheTokenReports) {
    const std::string maker = "Marlo Technologies";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::map<std::string, std::string> faults;
        Shown expected;
    };
    const std::vector<Case> cases = {
        {"kind 1, sizes of 2048",
         {"--label", "Alpha", "--serial", "SN-0001", "--type", "1", "--total", "2048", "--free",
          "2048"},
         {},
         {"Alpha", "TOKEN-A", "SN-0001", "2048.000KB", "2.000KB", maker}},
        {"kind 2, text serial failing",
         {"--label", "Beta", "--type", "2", "--hwserial", "0123456789abcdef"},
         {{"fail.TK_GetSerial", "0x88000001"}},
         {"Beta", "TOKEN-B", "0123456789ABCDEF", "65536.000KB", "32.000KB", maker}},
        {"kind 3, label unreadable",
         {"--label", "Gamma", "--serial", "S3", "--type", "3"},
         {{"fail.TK_ReadLabel", "0x88000036"}},
         {"", "TOKEN-C", "S3", "65536.000KB", "32.000KB", maker}},
        {"kind 4, extreme sizes",
         {"--label", "Delta", "--serial", "S4", "--type", "4", "--total", "4294967295", "--free",
          "4294967295"},
         {},
         {"Delta", "CV_UNKNOW_TYPE", "S4", "4294967295.000KB", "4194303.999KB", maker}},
        {"sizes and both serials failing",
         {"--label", "Eps", "--type", "1"},
         {{"fail.TK_GetTotalSize", "0x88000001"},
          {"fail.TK_GetFreeSize", "0x88000001"},
          {"fail.TK_GetSerial", "0x88000001"},
          {"fail.TK_GetHWSerial", "0x88000001"}},
         {"Eps", "TOKEN-A", "", "", "", maker}},
    };
    // Numbers the token files so each case plugs a token of its own, and no fault set for one case
    // reaches another.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string token = m_sim.makeToken("t" + std::to_string(n++) + ".tok", c.options);
        for (const auto& [entry, value] : c.faults)
            ASSERT_TRUE(m_sim.setFault(token, entry, value));
        // Clears reader 0 of the previous case's token; the result is not checked because on the
        // first pass the reader is empty.
        m_sim.remove(SimHarness::kReader0);
        plugAlone(token);

        // A fresh page each time: no kind is carried over from the case before.
        CKxKeyInfoMgrDlg page(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable());
        // The page reads the token here; the test further down shows that showing the widget
        // triggers the same read.
        page.OnShowWindow(false, 0);
        EXPECT_EQ(shown(page), c.expected);
        EXPECT_TRUE(editable(page));
    }
    // Failing reads leave their fields empty without raising any message.
    EXPECT_TRUE(m_capture.texts().empty());
}

// The first read stores kind 2; the device type read then fails, and both the caption and typeCode
// are expected to stay at that stored kind.
TEST_F(KeyInfoPage, FailedKindReadKeepsTheKindReadBefore) {
    const std::string token = m_sim.makeToken("k.tok", {"--type", "2"});
    plugAlone(token);
    CKxKeyInfoMgrDlg page(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable());
    page.OnShowWindow(true, 0);
    ASSERT_EQ(shown(page).type, "TOKEN-B");

    ASSERT_TRUE(m_sim.setFault(token, "fail.TK_GetDevType", "0x88000001"));
    page.OnShowWindow(false, 0);
    EXPECT_EQ(shown(page).type, "TOKEN-B");
    EXPECT_EQ(page.typeCode(), 2u);
}

TEST_F(KeyInfoPage, WithoutATokenThePageIsEmptyAndLocked) {
    const std::string token = m_sim.makeToken("gone.tok", {"--label", "Gone"});
    plugAlone(token);
    CKxKeyInfoMgrDlg page(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable());
    page.OnShowWindow(false, 0);
    ASSERT_EQ(shown(page).label, "Gone");

    // Once the token is removed and the monitor counts zero devices, the next read must clear all
    // six fields and lock the rename.
    ASSERT_TRUE(m_sim.remove(SimHarness::kReader0));
    rescan();
    ASSERT_EQ(kx::GetDeviceMonitor(nullptr).DeviceCount(), 0);
    page.OnShowWindow(false, 0);
    EXPECT_EQ(shown(page), Shown{});
    EXPECT_FALSE(editable(page));
}

TEST_F(KeyInfoPage, ShowingThePageReadsTheToken) {
    plugAlone(m_sim.makeToken("s.tok", {"--label", "Shown", "--type", "3"}));
    QWidget holder;
    auto* page =
        new CKxKeyInfoMgrDlg(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable(), &holder);
    // While the page is hidden its label stays empty even though the holder is shown; only showing
    // the page itself fills it.
    page->hide();
    holder.show();
    EXPECT_EQ(shown(*page).label, "");
    page->show();
    EXPECT_EQ(shown(*page).label, "Shown");
    EXPECT_EQ(shown(*page).type, "TOKEN-C");
}

TEST_F(KeyInfoPage, RenameWritesTheTokenOrSaysWhyNot) {
    const std::string renamed = "Modify name successful";
    const std::string failed = "Modify name failed";
    const std::string fixed = "This token cannot be renamed: its label is fixed";
    // The PIN prompt is answered by typing into it: the right PIN, a wrong one,
    // or Cancel. A write that keeps demanding the PIN after the right one was
    // given fails.
    enum class Prompt { Cancel, RightPin, WrongPin };
    struct Case {
        const char* what;
        const char* pinRequired;
        const char* writeFault; // status of fail.TK_WriteLabel, or null
        Prompt prompt;
        std::vector<std::string> messages;
        int prompts;
        bool written;
    };
    // The message expected when the token refuses the PIN, with the retry count the simulated
    // token reports.
    const std::string wrongPin = "Input wrong pin, retry number is:9";
    // clang-format off
    const std::vector<Case> cases = {
        {"no PIN demanded",                   "0", nullptr, Prompt::Cancel,   {renamed}, 0, true},
        {"PIN demanded, prompt cancelled",    "1", nullptr, Prompt::Cancel,   {},        1, false},
        {"PIN demanded, right PIN",           "1", nullptr, Prompt::RightPin, {renamed}, 1, true},
        {"PIN demanded, PIN refused",         "1", nullptr, Prompt::WrongPin, {wrongPin}, 1, false},
        {"PIN demanded again after the yes",  "1", "0x88000043", Prompt::RightPin, {failed}, 1, false},
        {"write failing",                     "0", "0x88000001", Prompt::Cancel, {failed}, 0, false},
        {"label fixed on the token",          "0", "0x8800000A", Prompt::Cancel, {fixed},  0, false},
    };
    // clang-format on

    DeviceEventCounter counter;
    // Registered for the whole test and removed at the end, so the bus never keeps a pointer to
    // this stack object.
    kx::MessageBus::AddReceiver(&counter);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh token file per case, with the PIN 12345678 that the right answer types.
        const std::string token = m_sim.makeToken(
            "r" + std::to_string(n++) + ".tok",
            {"--pin-required", c.pinRequired, "--label", "Old name", "--pin", "12345678"});
        if (c.writeFault) {
            ASSERT_TRUE(m_sim.setFault(token, "fail.TK_WriteLabel", c.writeFault));
        }
        m_sim.remove(SimHarness::kReader0);
        plugAlone(token);

        // Answers the PIN dialog for the test and counts how many times it was shown, so the cases
        // can expect zero or one prompt.
        kxtest::PinPromptDriver driver;
        if (c.prompt == Prompt::Cancel)
            driver.cancel();
        else
            driver.answerWith(c.prompt == Prompt::RightPin ? "12345678" : "87654321");

        CKxKeyInfoMgrDlg page(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable());
        page.OnShowWindow(false, 0);
        ASSERT_EQ(shown(page).label, "Old name");
        // Leading and trailing spaces and a two-byte UTF-8 character; a successful rename expects
        // this text unchanged on the token, with no trimming.
        page.findChild<QLineEdit*>(QStringLiteral("labelEdit"))->setText("  New name \xC3\xA9 ");
        m_capture.clear();
        counter.codes.clear();
        QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("modifyButton")),
                          Qt::LeftButton);
        // Delivers queued events, so a broadcast posted by the rename reaches the counter before
        // its codes are checked.
        QCoreApplication::sendPostedEvents();

        const std::string expectedLabel = c.written ? "  New name \xC3\xA9 " : "Old name";
        EXPECT_EQ(m_capture.texts(), c.messages);
        // Every captured message must belong to the page, not to some other window.
        for (const auto& message : m_capture.messages())
            EXPECT_EQ(message.owner, &page);
        EXPECT_EQ(driver.prompts(), c.prompts);
        EXPECT_EQ(SimHarness::tokenInfo(token, "label"), expectedLabel);
        // The monitor's device list is expected to follow the token only after a successful write.
        EXPECT_EQ(kx::GetDeviceMonitor(nullptr).Devices().at(0).label,
                  c.written ? expectedLabel : "Old name");
        // A successful write broadcasts one device event with code 0; a refused or failed one
        // broadcasts none.
        EXPECT_EQ(counter.codes, c.written ? std::vector<quint64>{0} : std::vector<quint64>{});
        // The edit keeps what the user typed either way.
        EXPECT_EQ(shown(page).label, "  New name \xC3\xA9 ");
    }
    kx::MessageBus::RemoveReceiver(&counter);
}

// A label longer than a text buffer: the token list, the edit and the next read
// all show the same cut text, never ending inside a character.
TEST_F(KeyInfoPage, OverlongLabelIsKeptAsTheTokenKeepsIt) {
    const std::string token =
        m_sim.makeToken("long.tok", {"--pin-required", "0", "--label", "Short"});
    plugAlone(token);
    CKxKeyInfoMgrDlg page(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable());
    page.OnShowWindow(false, 0);
    std::string typed = "x";
    for (int i = 0; i < 200; ++i)
        typed += "\xC3\xA9";
    page.findChild<QLineEdit*>(QStringLiteral("labelEdit"))->setText(QString::fromStdString(typed));
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("modifyButton")), Qt::LeftButton);
    ASSERT_EQ(m_capture.texts(), std::vector<std::string>{"Modify name successful"});

    // The typed text is 401 bytes ("x" and 200 two-byte characters); 259 bytes is "x" and 129
    // whole characters, so the expected cut ends on a character boundary.
    const std::string kept = typed.substr(0, 259);
    EXPECT_EQ(SimHarness::tokenInfo(token, "label"), kept);
    EXPECT_EQ(kx::GetDeviceMonitor(nullptr).Devices().at(0).label, kept);
    EXPECT_EQ(shown(page).label, kept);
    // A fresh read from the token must give the same cut text as the edit already shows.
    page.OnShowWindow(false, 0);
    EXPECT_EQ(shown(page).label, kept);
}

TEST_F(KeyInfoPage, EnterAndEscapeDoNothing) {
    plugAlone(m_sim.makeToken("keys.tok", {"--pin-required", "0", "--label", "Keys"}));
    QDialog window;
    auto* layout = new QVBoxLayout(&window);
    auto* page =
        new CKxKeyInfoMgrDlg(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable(), &window);
    layout->addWidget(page);
    window.show();
    page->OnShowWindow(false, 0);
    auto* edit = page->findChild<QLineEdit*>(QStringLiteral("labelEdit"));
    auto* modify = page->findChild<QPushButton*>(QStringLiteral("modifyButton"));
    edit->setText("Changed");

    for (QWidget* target : {static_cast<QWidget*>(edit), static_cast<QWidget*>(modify)}) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            SCOPED_TRACE(target->objectName().toStdString() + " key " + std::to_string(key));
            QTest::keyClick(target, key);
            EXPECT_TRUE(window.isVisible());
            // result() is 0 both before any close and after a reject, so the isVisible check above
            // is what shows that Escape did not close the dialog.
            EXPECT_EQ(window.result(), 0);
        }
    }
    EXPECT_TRUE(m_capture.texts().empty());
    // The label on the token is still "Keys", so Enter on the edit or on the button never
    // triggered a rename.
    EXPECT_EQ(kx::GetDeviceMonitor(nullptr).Devices().at(0).label, "Keys");
}

} // namespace
