// The PIN page against the virtual token middleware, offscreen: the checks of
// Modify in order with their messages and what they leave in the fields, the
// change on the token with its retries and lock, the application list, the
// page without a token, and switching away and back.
#include "pages/CKxPinMgrDlg.h"

#include "controls/CSecureEditEx.h"
#include "controls/CXKeyboard.h"
#include "controls/KeyboardTarget.h"
#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "gui/PinPromptDriver.h"
#include "monitor/DeviceMonitor.h"
#include "support/ScopedTextOverride.h"
#include "token/FunctionTable.h"
#include "token/TokenApi.h"
#include "unit/SimHarness.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using kx::CKxPinMgrDlg;
using kx::CSecureEditEx;
using kxtest::SimHarness;

namespace {

// Object names of the old, new and confirmation PIN edits, in that order; an index into this array
// is the field index used by edit(), fields() and each case's typed and after arrays.
const char* const kEdits[3] = {"oldPinEdit", "newPinEdit", "confirmPinEdit"};

// findChild returns null when the page has no child with that object name.
CSecureEditEx* edit(const CKxPinMgrDlg& page, int i) {
    return page.findChild<CSecureEditEx*>(QLatin1String(kEdits[i]));
}

// Reads each field's real text through GetSecureText, copies it into a std::string and frees the
// secure buffer straight away, so the tests compare plain strings and hold no secure buffer
// afterwards.
std::array<std::string, 3> fields(const CKxPinMgrDlg& page) {
    std::array<std::string, 3> out;
    for (int i = 0; i < 3; ++i) {
        char* text = edit(page, i)->GetSecureText();
        out[i] = text;
        CSecureEditEx::FreeSecureText(text);
    }
    return out;
}

// Entries of the application combo in display order; an empty vector means the combo holds no
// entries.
std::vector<std::string> comboItems(const CKxPinMgrDlg& page) {
    auto* combo = page.findChild<QComboBox*>(QStringLiteral("applicationCombo"));
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i)
        items.push_back(combo->itemText(i).toStdString());
    return items;
}

// Clicks Modify as a user would, then delivers posted events so that messages queued by the click
// are in m_capture before the caller reads it.
void clickModify(CKxPinMgrDlg& page) {
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("pinModifyButton")),
                      Qt::LeftButton);
    QCoreApplication::sendPostedEvents();
}

class PinPage : public ::testing::Test {
protected:
    // Runs before each test builds a page, so every page in the test starts with the GUI
    // application and the message handlers in place.
    void SetUp() override {
        kxtest::guiApplication("pin_page_test", kxtest::Broadcasts::ThisProcess);
        kx::InstallMessageHandlers();
    }
    // Empties both readers and inserts only `token` into reader 0, then rescans, so the page sees
    // exactly one token; if the insertion fails, the ASSERT ends this helper before the rescan.
    void plugAlone(const std::string& token) {
        m_sim.remove(SimHarness::kReader0);
        m_sim.remove(SimHarness::kReader1);
        ASSERT_TRUE(m_sim.insert(token, SimHarness::kReader0));
        rescan();
    }
    // The monitor comes from GetDeviceMonitor; Resynchronise makes it take up the readers' current
    // contents before a page reads them.
    static void rescan() { kx::GetDeviceMonitor(nullptr).Resynchronise(); }
    static kx::DeviceMonitor& monitor() { return kx::GetDeviceMonitor(nullptr); }
    // The token in reader 0 verifies `pin`.
    static TK_RV verify(const std::string& pin) {
        // Talks to the token through the token API, not through the page, so the result shows what
        // the token really holds; a failed connect is reported as TK_ERR_NO_TOKEN, and the retry
        // count is read but discarded.
        const kx::TokenApi api(kx::GetFunctionTable());
        TK_HANDLE device = 0;
        if (api.ConnectDev(SimHarness::kReader0, &device) != TK_OK)
            return TK_ERR_NO_TOKEN;
        uint8_t retries = 0;
        const TK_RV rv = api.VerifyUserPin(device, pin.c_str(), &retries);
        api.DisConnectDev(device);
        return rv;
    }

    SimHarness m_sim;
    kx::MessageCapture m_capture;
};

TEST_F(PinPage, ModifyChecksInOrderAndChangesThePin) {
    using Fields = std::array<std::string, 3>;
    // One Modify attempt: the retry count the token is made with, the three typed fields, the
    // messages expected in order, the field contents left behind, and the PIN the token must then
    // accept.
    struct Case {
        const char* what;
        const char* retries;
        Fields typed;
        std::vector<std::string> messages;
        Fields after;
        std::string pinAfter; // the PIN the token holds afterwards
    };
    // Expected message when old and new PIN are equal; it is compared byte for byte with the
    // captured text.
    const std::string same =
        "\xE6\x96\xB0\xE6\x97\xA7\xE5\xAF\x86\xE7\xA0\x81\xE7\x9B\xB8\xE5\x90\x8C";
    const std::string empty = "PIN con't be empty!";
    const std::string mismatch = "Old pin not match new pin";
    const Fields cleared = {"", "", ""};
    // clang-format off
    const std::vector<Case> cases = {
        {"old empty",            "10", {"", "abcd1234", "abcd1234"}, {empty}, {"", "abcd1234", "abcd1234"}, "12345678"},
        {"new empty",            "10", {"12345678", "", "x1"}, {empty}, {"12345678", "", ""}, "12345678"},
        {"old equals new in another case", "10", {"Abcd1234", "aBCD1234", "aBCD1234"}, {same}, {"Abcd1234", "", ""}, "12345678"},
        {"confirmation differs", "10", {"12345678", "abcd1234", "abcd9999"}, {mismatch}, {"12345678", "", ""}, "12345678"},
        {"confirmation empty",   "10", {"12345678", "abcd1234", ""}, {mismatch}, {"12345678", "", ""}, "12345678"},
        {"new of one character", "10", {"12345678", "a", "a"}, {"Len of User pin must between 2-16"}, {"12345678", "", ""}, "12345678"},
        {"new with a symbol",    "10", {"12345678", "abcd-123", "abcd-123"}, {"Invalid userpin"}, {"12345678", "", ""}, "12345678"},
        {"old refused",          "10", {"87654321", "abcd1234", "abcd1234"}, {"Modify pin error, retry number is:9"}, cleared, "12345678"},
        {"old sent as typed",    "10", {"1234-567", "abcd1234", "abcd1234"}, {"Modify pin error, retry number is:9"}, cleared, "12345678"},
        {"last retry refused",   "1",  {"87654321", "abcd1234", "abcd1234"}, {"User Pin deadlocked"}, cleared, "<locked>"},
        {"confirmation in another case", "10", {"12345678", "abcd1234", "ABCD1234"}, {"Modify pin successful"}, cleared, "abcd1234"},
    };
    // clang-format on
    int n = 0;
    // Each case uses its own token file, m0.tok, m1.tok and so on, so retries used in one case
    // never reach the next. A failure found before the token is asked leaves the old PIN in place
    // and clears new and confirmation, except "old empty", which leaves all three fields as typed.
    // A refusal or a success from the token clears all three. A confirmation that differs only in
    // case is accepted, and "1234-567" in the old field reaches the token, where it costs a retry
    // (10 becomes 9).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plugAlone(m_sim.makeToken("m" + std::to_string(n++) + ".tok",
                                  {"--pin", "12345678", "--retries", c.retries}));
        // A fresh page for each case, built after plugAlone has rescanned, so it reads the token
        // just inserted.
        CKxPinMgrDlg page(monitor(), kx::GetFunctionTable());
        page.showPage(true);
        for (int i = 0; i < 3; ++i)
            kxtest::typeKeys(edit(page, i), c.typed[i]);
        // Clearing just before the click keeps messages from typing and page setup out of the
        // comparison.
        m_capture.clear();
        clickModify(page);
        EXPECT_EQ(m_capture.texts(), c.messages);
        // Every captured message must carry this page as its owner.
        for (const auto& message : m_capture.messages())
            EXPECT_EQ(message.owner, &page);
        EXPECT_EQ(fields(page), c.after);
        // "<locked>" marks a case where no PIN can succeed; verifying the original PIN must then
        // report the lock instead of success or another countdown.
        if (c.pinAfter == "<locked>") {
            EXPECT_EQ(verify("12345678"), TK_ERR_PIN_LOCKED);
        } else {
            EXPECT_EQ(verify(c.pinAfter), TK_OK);
        }
    }
}

TEST_F(PinPage, WithoutATokenEveryInputIsDisabledAndModifyDoesNothing) {
    m_sim.remove(SimHarness::kReader0);
    rescan();
    // Reader 1 is not emptied here, so the assertion also checks that no token is left in any
    // reader.
    ASSERT_EQ(monitor().DeviceCount(), 0);
    CKxPinMgrDlg page(monitor(), kx::GetFunctionTable());
    page.showPage(true);
    for (QWidget* w : page.findChildren<QWidget*>()) {
        // A widget without a controlId property reads as 0 and is skipped.
        const int id = w->property("controlId").toInt();
        if (id == 1018 || id == 1009 || id == 1010 || id == 1038 || id == 1011 || id == 1028) {
            EXPECT_FALSE(w->isEnabled()) << id;
        }
    }
    EXPECT_TRUE(comboItems(page).empty());
    edit(page, 0)->SetSecureText("12345678");
    // OnModify is called directly because the button is disabled and a click would not reach it;
    // even with an old PIN filled in, no message may be posted.
    page.OnModify();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(m_capture.texts().empty());
}

TEST_F(PinPage, ApplicationListFollowsTheConfiguredChoice) {
    // Two tokens with different application lists, one in each reader, let the "0" case show which
    // reader's list is used.
    const std::string first = m_sim.makeToken("a.tok", {"--app", "FIRST"});
    const std::string second = m_sim.makeToken("b.tok", {"--app", "SECOND1", "--app", "SECOND2"});
    m_sim.remove(SimHarness::kReader0);
    ASSERT_TRUE(m_sim.insert(first, SimHarness::kReader0));
    ASSERT_TRUE(m_sim.insert(second, SimHarness::kReader1));
    rescan();
    struct Case {
        const char* what;
        std::optional<std::string> choice;
        std::vector<std::string> items;
    };
    // The three choices: none configured gives one empty entry, "0" gives the applications of the
    // token in the last reader (reader 1 here), and any other text becomes the only entry.
    const std::vector<Case> cases = {
        {"absent: one empty entry", std::nullopt, {""}},
        {"\"0\": the last reader's applications", "0", {"SECOND1", "SECOND2"}},
        {"a name: exactly that name", "MYAPP", {"MYAPP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held for one iteration, so each page is built under its own case's choice.
        kxtest::ScopedTextOverride choice(CKxPinMgrDlg::kApplicationChoiceText, c.choice);
        CKxPinMgrDlg page(monitor(), kx::GetFunctionTable());
        page.showPage(true);
        EXPECT_EQ(comboItems(page), c.items);
    }
}

TEST_F(PinPage, ChangeReachesTheTokenWhateverTheApplicationEntry) {
    // The English tables name no application: the change goes to the token's own.
    plugAlone(m_sim.makeToken("e.tok", {"--pin", "12345678"}));
    CKxPinMgrDlg page(monitor(), kx::GetFunctionTable());
    page.showPage(true);
    kxtest::typeKeys(edit(page, 0), "12345678");
    kxtest::typeKeys(edit(page, 1), "newpin99");
    kxtest::typeKeys(edit(page, 2), "newpin99");
    // Success is checked twice: by the message and by the token itself accepting the new PIN.
    clickModify(page);
    EXPECT_EQ(m_capture.texts(), std::vector<std::string>{"Modify pin successful"});
    EXPECT_EQ(verify("newpin99"), TK_OK);
}

TEST_F(PinPage, SwitchingAwayAndBackKeepsTheFieldsAndTheFocus) {
    plugAlone(m_sim.makeToken("s.tok"));
    QWidget window;
    // The page and the keyboard are parented to `window`, so they are destroyed with it at the end
    // of the test.
    auto* page = new CKxPinMgrDlg(monitor(), kx::GetFunctionTable(), &window);
    auto* keyboard = new kx::CXKeyboard(-1, -1, "Keyboard", "Show text", &window);
    keyboard->hide();
    page->setKeyboard(keyboard);
    window.show();
    // Focus set with setFocus only takes hold in an active window, so the test waits for
    // activation before it moves focus.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    page->showPage(true);

    edit(*page, 1)->setFocus();
    // Giving focus to the new-PIN field makes it the global keyboard target.
    EXPECT_EQ(kx::KeyboardTarget, kx::kTargetNewPin);
    kxtest::typeKeys(edit(*page, 0), "12345678");
    kxtest::typeKeys(edit(*page, 1), "abc");
    QTest::mouseClick(page->findChild<QCheckBox*>(QStringLiteral("pinKeyboardCheck")),
                      Qt::LeftButton);
    EXPECT_TRUE(keyboard->isVisible());
    // Hiding the page and showing it again must bring back the typed fields, the focus on the
    // new-PIN field and the keyboard, which was open when the page went away.
    page->showPage(false);
    keyboard->hide(); // the window hides its keyboard when it switches pages
    page->showPage(true);
    EXPECT_EQ(fields(*page), (std::array<std::string, 3>{"12345678", "abc", ""}));
    EXPECT_TRUE(edit(*page, 1)->hasFocus());
    EXPECT_TRUE(keyboard->isVisible());
    // Focus in the confirmation field selects it as the keyboard's target.
    edit(*page, 2)->setFocus();
    EXPECT_EQ(kx::KeyboardTarget, kx::kTargetConfirmPin);
    edit(*page, 0)->setFocus();
    EXPECT_EQ(kx::KeyboardTarget, kx::kTargetOldPin);
    // A second click on the check box closes the keyboard again.
    QTest::mouseClick(page->findChild<QCheckBox*>(QStringLiteral("pinKeyboardCheck")),
                      Qt::LeftButton);
    EXPECT_FALSE(keyboard->isVisible());
}

} // namespace
