// The PIN prompt against the virtual token middleware, offscreen: its checks in
// order with their messages, the retry count and the lock, the keyboard check
// box, and that no copy of the PIN stays in the process's memory after a prompt
// and a PIN change on the PIN page.
#include "pages/CKxVerifyPinMgrDlg.h"

#include "monitor/DeviceMonitor.h"
#include "pages/CKxPinMgrDlg.h"

#include "controls/CSecureEditEx.h"
#include "controls/KeyboardTarget.h"
#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "gui/MemoryScan.h"
#include "gui/PinPromptDriver.h"
#include "text/TextIds.h"
#include "token/FunctionTable.h"
#include "token/TokenApi.h"
#include "unit/SimHarness.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kx::CKxVerifyPinMgrDlg;
using kxtest::PinPromptDriver;
using kxtest::SimHarness;

namespace {

// The fixture holds at most one connected device handle, m_device, with 0 meaning none; plug and
// TearDown both release it.
class PinPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        kxtest::guiApplication("pin_prompt_test", kxtest::Broadcasts::ThisProcess);
        kx::InstallMessageHandlers();
    }
    // Releases the handle a test left connected.
    void TearDown() override {
        if (m_device)
            kx::TokenApi(kx::GetFunctionTable()).DisConnectDev(m_device);
    }

    // A token with PIN 12345678 and `retries` left, plugged and connected.
    void plug(const std::string& name, const std::string& retries = "10") {
        // The previous handle is released before its token is removed and replaced.
        if (m_device)
            kx::TokenApi(kx::GetFunctionTable()).DisConnectDev(m_device);
        m_sim.remove(SimHarness::kReader0);
        // A new token file per call, so retry counts from an earlier case never carry over.
        m_token = m_sim.makeToken(name, {"--pin", "12345678", "--retries", retries});
        ASSERT_TRUE(m_sim.insert(m_token, SimHarness::kReader0));
        // Zeroed first, so that if the connect fails without writing a handle, TearDown does not
        // disconnect the released one a second time.
        m_device = 0;
        ASSERT_EQ(kx::TokenApi(kx::GetFunctionTable()).ConnectDev(SimHarness::kReader0, &m_device),
                  TK_OK);
    }
    // Opens the prompt for the connected device and returns its result, which the cases expect to
    // be true only when the token accepted the PIN.
    bool prompt() {
        return kx::PromptVerifyUserPin(m_device, kx::textid::VerifyPinWrong,
                                       10000000u + kx::textid::VerifyPinWrong, nullptr);
    }

    SimHarness m_sim;
    kx::MessageCapture m_capture;
    std::string m_token;
    TK_HANDLE m_device = 0;
};

TEST_F(PinPrompt, ChecksRunInOrderAndOnlyTheFirstFailureIsShown) {
    // retriesAfter is the token file's retry record, read back through tokenInfo, written as
    // "left/total", with " locked" added once none are left.
    struct Case {
        const char* what;
        std::string retries;
        std::string typed; // "<cancel>": the Cancel button
        bool result;
        std::vector<std::string> messages;
        std::string retriesAfter;
    };
    const std::string sixtyFour(64, 'a');
    // clang-format off
    const std::vector<Case> cases = {
        {"cancelled",                "10", "<cancel>",          false, {}, "10/10"},
        {"right PIN",                "10", "12345678",          true,  {}, "10/10"},
        {"64 characters",            "10", sixtyFour,           false, {"User pin  must between 1 and 63 characters"}, "10/10"},
        {"empty",                    "10", "",                  false, {"Pin can't be empty!"}, "10/10"},
        {"one over the maximum",     "10", std::string(17, '1'), false, {"Len of User pin must between 2-16"}, "10/10"},
        {"one character",            "10", "1",                 false, {"Len of User pin must between 2-16"}, "10/10"},
        {"a blank",                  "10", "1234 678",          false, {"Invalid userpin"}, "10/10"},
        {"a symbol",                 "10", "1234-678",          false, {"Invalid userpin"}, "10/10"},
        {"wrong, maximum length",    "10", std::string(16, '9'), false, {"Verify pin error, retry number is:9"}, "9/10"},
        {"wrong, two left after",    "3",  "87654321",          false, {"Verify pin error, retry number is:2"}, "2/3"},
        {"wrong, none left after",   "1",  "87654321",          false, {"User Pin deadlocked"}, "0/1 locked"},
    };
    // clang-format on
    int n = 0;
    // Each case plugs a new token with its own retry count. Checks that fail before the token is
    // asked leave the count untouched: 64 characters, empty, outside 2 to 16, and a blank or a
    // symbol. A wrong PIN that reaches the token costs one retry, and the last one locks it.
    // Sixteen nines, the longest accepted length, pass every local check and are refused by the
    // token, so 10/10 becomes 9/10.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plug("p" + std::to_string(n++) + ".tok", c.retries);
        // The driver acts on the prompt once it opens; prompts() counts how many opened, exactly
        // one per call here.
        PinPromptDriver driver;
        if (c.typed == "<cancel>")
            driver.cancel();
        else
            driver.answerWith(c.typed);
        m_capture.clear();
        EXPECT_EQ(prompt(), c.result);
        // Delivers posted events so that messages from the prompt are captured before the
        // comparison.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(driver.prompts(), 1);
        EXPECT_EQ(m_capture.texts(), c.messages);
        EXPECT_EQ(SimHarness::tokenInfo(m_token, "retries"), c.retriesAfter);
        // Whatever the outcome, the keyboard target is left on the prompt.
        EXPECT_EQ(kx::KeyboardTarget, kx::kTargetPrompt);
    }
}

TEST_F(PinPrompt, ANonAsciiCharacterIsRefusedByTheRule) {
    plug("utf.tok");
    PinPromptDriver driver;
    // "1234" plus é is five characters and passes the 2 to 16 length rule, so "Invalid userpin"
    // can only come from the character rule.
    driver.setAction([](CKxVerifyPinMgrDlg& dlg) {
        kxtest::typeKeys(dlg.pinEdit(), "1234");
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier,
                        QStringLiteral("\u00e9"));
        QApplication::sendEvent(dlg.pinEdit(), &press);
        dlg.accept();
    });
    EXPECT_FALSE(prompt());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(m_capture.texts(), std::vector<std::string>{"Invalid userpin"});
}

TEST_F(PinPrompt, EveryPromptStartsEmpty) {
    plug("fresh.tok");
    PinPromptDriver driver;
    // A first prompt filled through the keyboard buffer and then cancelled...
    driver.setAction([](CKxVerifyPinMgrDlg& dlg) {
        dlg.keyboardBuffer() = "12345678";
        dlg.pinEdit()->SetSecureText("12345678");
        dlg.reject();
    });
    EXPECT_FALSE(prompt());
    // ...leaves nothing for the next, where OK without typing finds no PIN.
    std::string shown = "<not shown>";
    driver.setAction([&shown](CKxVerifyPinMgrDlg& dlg) {
        shown = dlg.pinEdit()->text().toStdString() + "|" + dlg.keyboardBuffer() + "|" +
                dlg.enteredPin();
        dlg.accept();
    });
    EXPECT_FALSE(prompt());
    // "||" means the visible text, the keyboard buffer and the entered PIN were all empty when the
    // second prompt opened.
    EXPECT_EQ(shown, "||");
    EXPECT_EQ(m_capture.texts(), std::vector<std::string>{"Pin can't be empty!"});
    // A PIN in the keyboard buffer is the one submitted.
    m_capture.clear();
    // The edit stays empty here, so the PIN accepted by the token can only have come from the
    // keyboard buffer.
    driver.setAction([](CKxVerifyPinMgrDlg& dlg) {
        dlg.keyboardBuffer() = "12345678";
        dlg.accept();
    });
    EXPECT_TRUE(prompt());
    EXPECT_TRUE(m_capture.texts().empty());
}

TEST_F(PinPrompt, KeyboardBoxGrowsThePromptAndMovesTheButtons) {
    plug("kbd.tok");
    PinPromptDriver driver;
    struct Geometry {
        QSize prompt;
        QPoint ok, cancel;
        bool keyboardShown;
    };
    std::vector<Geometry> seen;
    // The first prompt records its state closed, opened and closed again, then opens the keyboard
    // and cancels; the second prompt records its starting state.
    driver.setAction([&seen](CKxVerifyPinMgrDlg& dlg) {
        auto* box = dlg.findChild<QCheckBox*>(QStringLiteral("pinPromptKeyboardCheck"));
        auto* ok = dlg.findChild<QPushButton*>(QStringLiteral("pinPromptOk"));
        auto* cancel = dlg.findChild<QPushButton*>(QStringLiteral("pinPromptCancel"));
        auto record = [&] {
            seen.push_back({dlg.size(), ok->pos(), cancel->pos(), dlg.keyboardArea()->isVisible()});
        };
        record();
        QTest::mouseClick(box, Qt::LeftButton);
        record();
        QTest::mouseClick(box, Qt::LeftButton);
        record();
        // Left open: the next prompt must start small again.
        QTest::mouseClick(box, Qt::LeftButton);
        dlg.reject();
    });
    prompt();
    driver.setAction([&seen](CKxVerifyPinMgrDlg& dlg) {
        auto* ok = dlg.findChild<QPushButton*>(QStringLiteral("pinPromptOk"));
        auto* cancel = dlg.findChild<QPushButton*>(QStringLiteral("pinPromptCancel"));
        seen.push_back({dlg.size(), ok->pos(), cancel->pos(), dlg.keyboardArea()->isVisible()});
        dlg.reject();
    });
    prompt();
    // Three records from the first prompt and one from the second.
    ASSERT_EQ(seen.size(), 4u);
    const QSize keyboard = CKxVerifyPinMgrDlg::Instance().keyboardArea()->size();
    const Geometry& before = seen[0];
    const Geometry& open = seen[1];
    EXPECT_FALSE(before.keyboardShown);
    EXPECT_TRUE(open.keyboardShown);
    // When the keyboard opens, the prompt's width becomes the keyboard area's width plus 20 and
    // its height grows by the area's height. For example, an area of 400x150 under a 300x120
    // prompt gives 420x270, and both buttons move down 150 pixels.
    EXPECT_EQ(open.prompt,
              QSize(keyboard.width() + 20, before.prompt.height() + keyboard.height()));
    EXPECT_EQ(open.ok, before.ok + QPoint(0, keyboard.height()));
    EXPECT_EQ(open.cancel, before.cancel + QPoint(0, keyboard.height()));
    // The width from before opening is kept, so closing can restore it.
    EXPECT_EQ(CKxVerifyPinMgrDlg::savedPromptWidth(), before.prompt.width());
    // seen[2] is the same prompt closed again and seen[3] the next prompt after one was left open;
    // both must match the original layout.
    for (const Geometry* back : {&seen[2], &seen[3]}) {
        EXPECT_EQ(back->prompt, before.prompt);
        EXPECT_EQ(back->ok, before.ok);
        EXPECT_EQ(back->cancel, before.cancel);
        EXPECT_FALSE(back->keyboardShown);
    }
    EXPECT_EQ(CKxVerifyPinMgrDlg::Instance().keyboardArea()->objectName(),
              QStringLiteral("promptKeyboard"));
}

TEST_F(PinPrompt, ARemovedTokenIsNotReportedAsLocked) {
    plug("gone.tok");
    PinPromptDriver driver;
    // The token is removed while the prompt is open, after the handle was connected; the failure
    // must be reported as no device, not as a lock or a retry count.
    driver.setAction([this](CKxVerifyPinMgrDlg& dlg) {
        m_sim.remove(SimHarness::kReader0);
        kxtest::typeKeys(dlg.pinEdit(), "12345678");
        dlg.accept();
    });
    EXPECT_FALSE(prompt());
    EXPECT_EQ(m_capture.texts(), std::vector<std::string>{"No device detected!"});
}

// "Zq7Wv3Kp", each byte XOR 0x5A, so that the test's own image does not hold it.
const kxtest::MaskedSecret kDistinctPin(std::string("\x00\x2b\x6d\x0d\x2c\x69\x11\x2a", 8));

TEST_F(PinPrompt, NoCopyOfThePinStaysInMemory) {
    // The macro may skip the memory scan.
    KX_SKIP_MEMORY_SCAN_UNDER_ASAN();
    m_token = m_sim.makeToken("mem.tok", {"--pin", "12345678"});
    // The token's PIN becomes the distinctive one through the middleware itself.
    ASSERT_TRUE(m_sim.insert(m_token, SimHarness::kReader0));
    ASSERT_EQ(kx::TokenApi(kx::GetFunctionTable()).ConnectDev(SimHarness::kReader0, &m_device),
              TK_OK);
    const auto before = kxtest::ScanOwnMemory(kDistinctPin);
    // Requiring more than a million bytes scanned guards against a scan that read almost nothing
    // and so found no copy trivially.
    ASSERT_GT(before.bytesScanned, 1000000u);
    ASSERT_EQ(before.narrow + before.wide, 0u) << "the PIN is in memory before it was typed";
    {
        // The scan finds a copy where there is one, in both forms.
        auto* planted = new char16_t[kDistinctPin.size() * 2];
        // With 8 characters, 32 bytes are allocated: the 16-bit copy fills bytes 0 to 15 and the
        // 8-bit copy bytes 16 to 23.
        auto* narrow = reinterpret_cast<char*>(planted + kDistinctPin.size());
        for (std::size_t i = 0; i < kDistinctPin.size(); ++i) {
            planted[i] = static_cast<char16_t>(kDistinctPin.at(i));
            narrow[i] = kDistinctPin.at(i);
        }
        const auto seen = kxtest::ScanOwnMemory(kDistinctPin);
        // The control copies are wiped over the whole allocation, 4 bytes per character, before
        // they are freed, so they cannot show up in the final scan.
        explicit_bzero(planted, kDistinctPin.size() * 4);
        delete[] planted;
        ASSERT_GE(seen.narrow, 1u);
        ASSERT_GE(seen.wide, 1u);
    }

    PinPromptDriver driver;
    // Each character goes through the widget as a separate key click, so it takes the same path as
    // a user's typing.
    auto typeDistinct = [](CKxVerifyPinMgrDlg& dlg) {
        for (std::size_t i = 0; i < kDistinctPin.size(); ++i)
            QTest::keyClick(dlg.pinEdit(), kDistinctPin.at(i));
        QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("pinPromptOk")),
                          Qt::LeftButton);
    };
    // A wrong PIN first (the token still has its old one), then the PIN page
    // changes it to the distinctive one, and the same PIN typed again is right.
    driver.setAction(typeDistinct);
    // Fails because the token still holds 12345678.
    EXPECT_FALSE(prompt());
    kx::GetDeviceMonitor(nullptr).Resynchronise();
    {
        // The page lives in its own scope, so it is destroyed before the final scan.
        kx::CKxPinMgrDlg page(kx::GetDeviceMonitor(nullptr), kx::GetFunctionTable());
        page.showPage(true);
        kxtest::typeKeys(page.targetEdit(kx::kTargetOldPin), "12345678");
        for (int target : {kx::kTargetNewPin, kx::kTargetConfirmPin})
            for (std::size_t i = 0; i < kDistinctPin.size(); ++i)
                QTest::keyClick(page.targetEdit(target), kDistinctPin.at(i));
        m_capture.clear();
        page.OnModify();
        EXPECT_EQ(m_capture.texts(), std::vector<std::string>{"Modify pin successful"});
    }
    // The same action, the same PIN typed again, now succeeds.
    EXPECT_TRUE(prompt());
    EXPECT_EQ(driver.prompts(), 2);

    // After both prompts and the change, neither an 8-bit nor a 16-bit copy of the PIN may be left
    // anywhere in the process.
    const auto after = kxtest::ScanOwnMemory(kDistinctPin);
    EXPECT_EQ(after.narrow, 0u);
    EXPECT_EQ(after.wide, 0u);
}

} // namespace
