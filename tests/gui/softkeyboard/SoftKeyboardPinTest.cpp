// PINs typed with the mouse on the on-screen keyboard: into a secure edit, and
// through the PIN prompt to a virtual token, after which no copy of the PIN is
// left in the process's memory.
#include "controls/CKxButtonCur.h"
#include "controls/CSecureEditEx.h"
#include "controls/CXButtonXP.h"
#include "controls/CXKeyboard.h"
#include "controls/KeyboardTarget.h"
#include "controls/MessageBoxes.h"
#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "gui/MemoryScan.h"
#include "gui/PinPromptDriver.h"
#include "monitor/DeviceMonitor.h"
#include "pages/CKxPinMgrDlg.h"
#include "pages/CKxVerifyPinMgrDlg.h"
#include "text/TextIds.h"
#include "token/FunctionTable.h"
#include "token/TokenApi.h"
#include "unit/SimHarness.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

using kx::CXKeyboard;
using kxtest::SimHarness;

namespace {

QApplication& app() {
    return kxtest::guiApplication("soft_keyboard_test", kxtest::Broadcasts::ThisProcess);
}

struct TargetGuard {
    int saved = kx::KeyboardTarget;
    ~TargetGuard() { kx::KeyboardTarget = saved; }
};

// Clicks the key that shows `c`, switching Shift with a click when the key is
// on the other level (the way a user reads the keyboard). False when no key
// shows it.
bool clickCharacter(CXKeyboard& keyboard, char c) {
    for (int level = 0; level < 2; ++level) {
        for (int i = 0; i < CXKeyboard::kKeyCount; ++i) {
            kx::CKxButtonCur* key = keyboard.key(i);
            const QString name = key->accessibleName();
            if (name.size() == 1 && name.at(0) == QLatin1Char(c)) {
                QTest::mouseClick(key, Qt::LeftButton);
                return true;
            }
        }
        QTest::mouseClick(keyboard.shiftButton(), Qt::LeftButton);
    }
    return false;
}

std::string realText(const kx::CSecureEditEx& edit) {
    char* text = edit.GetSecureText();
    std::string copy = text ? text : "<null>";
    kx::CSecureEditEx::FreeSecureText(text);
    return copy;
}

// The keys type into the secure edit's store: appending to what was typed on
// the real keyboard, Backspace removing its last character, and nothing on an
// empty field. The edit shows only stars.
TEST(SoftKeyboardTest, TypesIntoTheSecureEdit) {
    app();
    TargetGuard guard;
    QWidget window;
    auto* edit = new kx::CSecureEditEx(&window);
    auto* keyboard = new CXKeyboard(-1, -1, "Keyboard", "Show text", &window);
    keyboard->SetShiftSampler([] { return false; });
    keyboard->move(0, 40);
    keyboard->SetTargetField(kx::kTargetNewPin, edit);
    window.resize(keyboard->sizeHint() + QSize(0, 40));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    kx::KeyboardTarget = kx::kTargetNewPin;

    QTest::mouseClick(keyboard->backspaceButton(), Qt::LeftButton);
    EXPECT_EQ(realText(*edit), "");
    EXPECT_EQ(edit->text(), "");

    edit->setFocus();
    QTest::keyClicks(edit, "abc");
    QTest::mouseClick(keyboard->backspaceButton(), Qt::LeftButton);
    EXPECT_EQ(realText(*edit), "ab");
    ASSERT_TRUE(clickCharacter(*keyboard, '7'));
    ASSERT_TRUE(clickCharacter(*keyboard, 'Q'));
    EXPECT_EQ(realText(*edit), "ab7Q");
    EXPECT_EQ(edit->text(), "****");
    EXPECT_EQ(keyboard->shiftState(), 1);
    // The caret stays at the end, so real keys go on after the soft ones.
    QTest::keyClicks(edit, "z");
    EXPECT_EQ(realText(*edit), "ab7Qz");
}

// "12345678", masked the same way, so that the old PIN is typed from a masked
// source too.
const kxtest::MaskedSecret kOldPin(std::string("\x6b\x68\x69\x6e\x6f\x6c\x6d\x62", 8));

// "Zq7Wv3Kp", each byte XOR 0x5A, so that the test's own image does not hold it.
const kxtest::MaskedSecret kPin(std::string("\x00\x2b\x6d\x0d\x2c\x69\x11\x2a", 8));

// A PIN clicked on the prompt's keyboard verifies on the token, and afterwards
// the PIN is nowhere in the process's memory, neither as bytes nor as UTF-16.
TEST(SoftKeyboardTest, PromptPinTypedOnlyWithTheMouse) {
    KX_SKIP_MEMORY_SCAN_UNDER_ASAN();
    app();
    kx::InstallMessageHandlers();
    kx::MessageCapture capture;
    SimHarness sim;
    const std::string token = sim.makeToken("soft.tok", {"--pin", "12345678"});
    ASSERT_TRUE(sim.insert(token, SimHarness::kReader0));
    kx::TokenApi api(kx::GetFunctionTable());
    TK_HANDLE device = 0;
    ASSERT_EQ(api.ConnectDev(SimHarness::kReader0, &device), TK_OK);
    {
        char pin[16] = {};
        for (std::size_t i = 0; i < kPin.size(); ++i)
            pin[i] = kPin.at(i);
        uint8_t retries = 0;
        ASSERT_EQ(api.ChangeUserPin(device, "12345678", pin, &retries), TK_OK);
        explicit_bzero(pin, sizeof pin);
    }
    const auto before = kxtest::ScanOwnMemory(kPin);
    ASSERT_GT(before.bytesScanned, 1000000u);
    ASSERT_EQ(before.narrow + before.wide, 0u) << "the PIN is in memory before it was typed";

    kxtest::PinPromptDriver driver;
    bool typed = true;
    driver.setAction([&](kx::CKxVerifyPinMgrDlg& dlg) {
        auto* box = dlg.findChild<QCheckBox*>(QStringLiteral("pinPromptKeyboardCheck"));
        auto* keyboard = dlg.findChild<CXKeyboard*>(QStringLiteral("promptKeyboard"));
        ASSERT_TRUE(box && keyboard);
        QTest::mouseClick(box, Qt::LeftButton);
        ASSERT_TRUE(keyboard->isVisible());
        for (std::size_t i = 0; i < kPin.size(); ++i)
            typed = clickCharacter(*keyboard, kPin.at(i)) && typed;
        EXPECT_EQ(dlg.pinEdit()->text(), QString(static_cast<int>(kPin.size()), QLatin1Char('*')));
        QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("pinPromptOk")),
                          Qt::LeftButton);
    });
    EXPECT_TRUE(kx::PromptVerifyUserPin(device, kx::textid::VerifyPinWrong,
                                        10000000u + kx::textid::VerifyPinWrong, nullptr));
    EXPECT_TRUE(typed);
    EXPECT_EQ(driver.prompts(), 1);
    api.DisConnectDev(device);

    const auto after = kxtest::ScanOwnMemory(kPin);
    EXPECT_EQ(after.narrow, 0u);
    EXPECT_EQ(after.wide, 0u);
}

// The PIN page changed with the mouse only: each field clicked, then the keys,
// then Modify. The token takes the new PIN, and the PIN is nowhere in memory.
TEST(SoftKeyboardTest, PageChangeTypedOnlyWithTheMouse) {
    KX_SKIP_MEMORY_SCAN_UNDER_ASAN();
    app();
    TargetGuard guard;
    kx::InstallMessageHandlers();
    kx::MessageCapture capture;
    SimHarness sim;
    sim.remove(SimHarness::kReader0);
    sim.remove(SimHarness::kReader1);
    ASSERT_TRUE(sim.insert(sim.makeToken("page.tok", {"--pin", "12345678"}), SimHarness::kReader0));
    kx::DeviceMonitor& monitor = kx::GetDeviceMonitor(nullptr);
    monitor.Resynchronise();
    const auto before = kxtest::ScanOwnMemory(kPin);
    ASSERT_EQ(before.narrow + before.wide, 0u) << "the PIN is in memory before it was typed";

    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* page = new kx::CKxPinMgrDlg(monitor, kx::GetFunctionTable(), &window);
        auto* keyboard = new CXKeyboard(-1, -1, "Keyboard", "Show text", &window);
        keyboard->SetShiftSampler([] { return false; });
        keyboard->hide();
        layout->addWidget(page);
        layout->addWidget(keyboard);
        page->setKeyboard(keyboard);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        page->showPage(true);
        QTest::mouseClick(page->findChild<QCheckBox*>(QStringLiteral("pinKeyboardCheck")),
                          Qt::LeftButton);
        ASSERT_TRUE(keyboard->isVisible());

        const char* const edits[3] = {"oldPinEdit", "newPinEdit", "confirmPinEdit"};
        const kxtest::MaskedSecret* typed[3] = {&kOldPin, &kPin, &kPin};
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE(edits[f]);
            auto* field = page->findChild<kx::CSecureEditEx*>(QLatin1String(edits[f]));
            ASSERT_TRUE(field);
            QTest::mouseClick(field, Qt::LeftButton);
            ASSERT_EQ(kx::KeyboardTarget, f + 1);
            for (std::size_t i = 0; i < typed[f]->size(); ++i)
                ASSERT_TRUE(clickCharacter(*keyboard, typed[f]->at(i)));
            if (keyboard->shiftState())
                QTest::mouseClick(keyboard->shiftButton(), Qt::LeftButton);
            EXPECT_EQ(field->text(), QString(static_cast<int>(typed[f]->size()), QLatin1Char('*')));
        }
        QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("pinModifyButton")),
                          Qt::LeftButton);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"Modify pin successful"});
    }

    kx::TokenApi api(kx::GetFunctionTable());
    TK_HANDLE device = 0;
    ASSERT_EQ(api.ConnectDev(SimHarness::kReader0, &device), TK_OK);
    char pin[16] = {};
    for (std::size_t i = 0; i < kPin.size(); ++i)
        pin[i] = kPin.at(i);
    uint8_t retries = 0;
    EXPECT_EQ(api.VerifyUserPin(device, pin, &retries), TK_OK);
    explicit_bzero(pin, sizeof pin);
    api.DisConnectDev(device);
    monitor.Resynchronise();

    const auto after = kxtest::ScanOwnMemory(kPin);
    EXPECT_EQ(after.narrow, 0u);
    EXPECT_EQ(after.wide, 0u);
}

} // namespace
