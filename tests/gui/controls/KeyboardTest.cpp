// The on-screen keyboard: what its keys show and type, Shift, Backspace, the
// keyboard target, and the real Shift key.
#include "controls/CKxButtonCur.h"
#include "controls/CXButtonXP.h"
#include "controls/CXKeyboard.h"
#include "controls/KeyboardTarget.h"
#include "controls/SecureTextTarget.h"
#include "support/ScopedConfigValue.h"
#include "text/ConfigKeys.h"

#include "gui/GuiTestSupport.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kx::CXKeyboard;

QApplication& app() {
    return kxtest::guiApplication("controls_test", kxtest::Broadcasts::ThisProcess);
}

// A field that shows what the keyboard typed into it.
class Field : public kx::SecureTextTarget {
public:
    std::string text;
    void AppendSecureCharacter(char c) override { text.push_back(c); }
    void RemoveLastSecureCharacter() override {
        if (!text.empty())
            text.pop_back();
    }
};

// What key `i` shows, with the doubled "&" of a caption undone.
std::string Shown(const CXKeyboard& keyboard, int i) {
    return keyboard.key(i)
        ->caption()
        .replace(QStringLiteral("&&"), QStringLiteral("&"))
        .toStdString();
}

std::string DigitRow(const CXKeyboard& keyboard) {
    std::string row;
    for (int i = 1; i <= 10; ++i)
        row += Shown(keyboard, i);
    return row;
}

struct TargetGuard {
    int saved = kx::KeyboardTarget;
    ~TargetGuard() { kx::KeyboardTarget = saved; }
};

// After any relabel, shifted or not, with the digits or all character keys
// shuffled, the digit keys show each digit once, and every key types exactly
// the character it shows.
TEST(CXKeyboardTest, EveryKeyTypesWhatItShows) {
    app();
    TargetGuard guard;
    for (const bool allKeys : {false, true}) {
        kxtest::ScopedConfigValue option(kx::keys::KeyboardSwitch, allKeys ? 1 : 0);
        kxtest::ScopedConfigValue value(kx::keys::KeyboardValue, 1);
        for (const bool shifted : {false, true}) {
            SCOPED_TRACE(std::string(allKeys ? "all keys" : "digits") +
                         (shifted ? ", shifted" : ""));
            CXKeyboard keyboard(-1, -1, "Keyboard", "Show text");
            Field field;
            keyboard.SetTargetField(kx::kTargetNewPin, &field);
            kx::KeyboardTarget = kx::kTargetNewPin;
            for (int round = 0; round < 3; ++round) {
                keyboard.RelabelKeys(shifted);
                if (!shifted) {
                    std::string digits = DigitRow(keyboard);
                    std::sort(digits.begin(), digits.end());
                    EXPECT_EQ(digits, "0123456789");
                }
                std::string shown;
                field.text.clear();
                for (int i = 0; i < CXKeyboard::kKeyCount; ++i) {
                    shown += Shown(keyboard, i);
                    keyboard.key(i)->click();
                }
                EXPECT_EQ(field.text, shown);
            }
        }
    }
}

// With Shift the top row is the shifted row in standard order, and the "&" key
// shows an ampersand (its caption doubles it so it is no shortcut mark).
TEST(CXKeyboardTest, ShiftedTopRowInStandardOrder) {
    app();
    CXKeyboard keyboard(-1, -1, "Keyboard", "Show text");
    keyboard.RelabelKeys(true);
    std::string row;
    for (int i = 0; i <= 10; ++i)
        row += Shown(keyboard, i);
    EXPECT_EQ(row, "~!@#$%^&*()");
    EXPECT_EQ(keyboard.key(7)->caption(), "&&");
    EXPECT_EQ(keyboard.key(7)->accessibleName(), "&");
}

// Keys and Backspace reach only the field of targets 1, 2, 3 and 7; the target
// values between and around them, and 0 before any PIN field had the focus,
// change nothing.
TEST(CXKeyboardTest, OnlyKnownTargetsAreTyped) {
    app();
    TargetGuard guard;
    CXKeyboard keyboard(-1, -1, "Keyboard", "Show text");
    Field fields[4];
    const int known[] = {kx::kTargetOldPin, kx::kTargetNewPin, kx::kTargetConfirmPin,
                         kx::kTargetPrompt};
    for (int k = 0; k < 4; ++k) {
        fields[k].text = "ab";
        ASSERT_TRUE(keyboard.SetTargetField(known[k], &fields[k]));
    }
    for (const int target : {0, 4, 5, 6, 8, -1, 1001}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(keyboard.SetTargetField(target, &fields[0]));
        kx::KeyboardTarget = target;
        keyboard.key(3)->click();
        keyboard.backspaceButton()->click();
        for (const Field& f : fields)
            EXPECT_EQ(f.text, "ab");
    }
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(known[k]);
        kx::KeyboardTarget = known[k];
        keyboard.key(0)->click(); // the backtick never moves
        EXPECT_EQ(fields[k].text, "ab`");
    }
}

// Backspace takes the last character of what the field holds, typed on either
// keyboard, and does nothing on an empty field; keys append to what is there.
TEST(CXKeyboardTest, BackspaceAndAppending) {
    app();
    TargetGuard guard;
    CXKeyboard keyboard(-1, -1, "Keyboard", "Show text");
    Field field;
    keyboard.SetTargetField(kx::kTargetPrompt, &field);
    kx::KeyboardTarget = kx::kTargetPrompt;

    keyboard.backspaceButton()->click();
    EXPECT_EQ(field.text, "");
    field.text = "xyz"; // typed on the real keyboard
    keyboard.backspaceButton()->click();
    EXPECT_EQ(field.text, "xy");
    keyboard.key(11)->click(); // "-" unless all keys are shuffled
    EXPECT_EQ(field.text, "xy" + Shown(keyboard, 11));
}

// The Shift key toggles the shift state and the captions; a press released
// outside it changes neither.
TEST(CXKeyboardTest, ShiftKeyByMouse) {
    app();
    CXKeyboard keyboard(-1, -1, "Keyboard", "Show text");
    keyboard.SetShiftSampler([] { return false; });
    keyboard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&keyboard));
    kx::CXButtonXP* shift = keyboard.shiftButton();
    const QPoint centre = shift->rect().center();

    QTest::mouseClick(shift, Qt::LeftButton, {}, centre);
    EXPECT_EQ(keyboard.shiftState(), 1);
    EXPECT_TRUE(shift->ToggleState());
    EXPECT_EQ(Shown(keyboard, 1), "!");

    QTest::mousePress(shift, Qt::LeftButton, {}, centre);
    QTest::mouseMove(shift, QPoint(-20, -20));
    QTest::mouseRelease(shift, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_EQ(keyboard.shiftState(), 1);
    EXPECT_TRUE(shift->ToggleState());
    EXPECT_EQ(Shown(keyboard, 1), "!");

    QTest::mouseClick(shift, Qt::LeftButton, {}, centre);
    EXPECT_EQ(keyboard.shiftState(), 0);
    EXPECT_FALSE(shift->ToggleState());
}

// Pressing and releasing the real Shift key switches the captions to shifted and
// back, with the Shift key's look following, also while the keyboard is hidden.
TEST(CXKeyboardTest, FollowsTheRealShiftKey) {
    app();
    CXKeyboard keyboard(-1, -1, "Keyboard", "Show text");
    bool down = false;
    keyboard.SetShiftSampler([&] { return down; });
    ASSERT_FALSE(keyboard.isVisible());

    down = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard.shiftState() == 1; }, 2000));
    EXPECT_TRUE(keyboard.shiftButton()->ToggleState());
    EXPECT_EQ(Shown(keyboard, 10), ")");
    QTest::qWait(3 * CXKeyboard::kShiftWatchMilliseconds);
    EXPECT_EQ(keyboard.shiftState(), 1) << "a held key is one press";

    // The soft Shift released while the real one is held: releasing the real one
    // finds the state already off and leaves it.
    const std::string before = DigitRow(keyboard);
    down = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard.shiftState() == 0; }, 2000));
    EXPECT_FALSE(keyboard.shiftButton()->ToggleState());
    const std::string after = DigitRow(keyboard);
    EXPECT_NE(after, "1234567890") << "unshifted digits come back shuffled";
    EXPECT_NE(after, before);
}

// Two keyboards share the key tables: a relabel of one leaves the other showing
// the order its keys now type.
TEST(CXKeyboardTest, OtherKeyboardFollowsARelabel) {
    app();
    TargetGuard guard;
    CXKeyboard first(-1, -1, "Keyboard", "Show text");
    CXKeyboard second(-1, -1, "Keyboard", "Show text");
    Field field;
    second.SetTargetField(kx::kTargetPrompt, &field);
    kx::KeyboardTarget = kx::kTargetPrompt;
    first.RelabelKeys(false);
    for (int i = 1; i <= 10; ++i)
        second.key(i)->click();
    EXPECT_EQ(field.text, DigitRow(second));
    EXPECT_EQ(DigitRow(first), DigitRow(second));
}

} // namespace

namespace {

// At its own size the keyboard shows every key whole: no two keys overlap, all
// lie inside the frame, and each is at least as large as its caption needs.
TEST(CXKeyboardTest, KeysFitAndDoNotOverlap) {
    app();
    CXKeyboard keyboard(-1, -1, "Keyboard", "Show text");
    keyboard.resize(keyboard.sizeHint());
    keyboard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&keyboard));
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < CXKeyboard::kKeyCount; ++i)
        buttons.push_back(keyboard.key(i));
    buttons.push_back(keyboard.shiftButton());
    buttons.push_back(keyboard.backspaceButton());
    for (size_t a = 0; a < buttons.size(); ++a) {
        SCOPED_TRACE(buttons[a]->objectName().toStdString());
        const QRect r = buttons[a]->geometry();
        EXPECT_TRUE(keyboard.contentsRect().contains(r));
        const QSize text = buttons[a]->fontMetrics().size(Qt::TextShowMnemonic, buttons[a]->text());
        EXPECT_GE(r.width(), text.width() + 4);
        EXPECT_GE(r.height(), text.height());
        for (size_t b = a + 1; b < buttons.size(); ++b)
            EXPECT_FALSE(r.intersects(buttons[b]->geometry()))
                << buttons[b]->objectName().toStdString();
    }
}

} // namespace
