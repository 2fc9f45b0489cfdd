// The secure PIN edit driven with real key and mouse events, offscreen: what
// the widget shows, what GetSecureText gives, and every way text could leave it.
#include "controls/CSecureEditEx.h"

#include "gui/GuiTestSupport.h"
#include "gui/PinPromptDriver.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using kx::CSecureEditEx;

namespace {

// GetSecureText may return null; "<null>" keeps that case visible in the comparison, and the
// buffer is freed after copying.
std::string realText(const CSecureEditEx& edit) {
    char* text = edit.GetSecureText();
    std::string copy = text ? text : "<null>";
    CSecureEditEx::FreeSecureText(text);
    return copy;
}

class SecureEdit : public ::testing::Test {
protected:
    void SetUp() override {
        kxtest::guiApplication("secure_edit_test", kxtest::Broadcasts::ThisProcess);
        m_edit = std::make_unique<CSecureEditEx>();
        // The edit is shown and focused so the events sent to it are handled as keyboard input.
        m_edit->show();
        m_edit->setFocus();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(m_edit.get(), k, modifiers);
    }
    // The widget's own text and the real text together.
    void expectText(const std::string& real) {
        EXPECT_EQ(realText(*m_edit), real);
        // One '*' per UTF-16 unit of the real text: "a\xC3\xA9" is three bytes but shows as two
        // stars.
        EXPECT_EQ(m_edit->text(), QString(QString::fromStdString(real).size(), QLatin1Char('*')));
        EXPECT_FALSE(m_edit->hasSelectedText());
    }
    std::unique_ptr<CSecureEditEx> m_edit;
};

TEST_F(SecureEdit, KeysEditTheRealTextWhileTheWidgetShowsStars) {
    // Each step: keys to press (a string is typed, a key is pressed), real text after.
    struct Step {
        const char* what;
        std::string typed;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::string real;
    };
    // After "bc9", shift+left only moves the caret before the 9, so ctrl+backspace leaves "9".
    // Shift+Home and Shift+End clear the whole text, not just the part past the caret: "pq9"
    // becomes "".
    const Step steps[] = {
        {"three characters in order", "abc", Qt::Key_unknown, {}, "abc"},
        {"caret after the first", "", Qt::Key_Home, {}, "abc"},
        {"", "", Qt::Key_Right, {}, "abc"},
        {"a fourth goes second", "X", Qt::Key_unknown, {}, "aXbc"},
        {"backspace removes it again", "", Qt::Key_Backspace, {}, "abc"},
        {"delete at the start", "", Qt::Key_Home, {}, "abc"},
        {"", "", Qt::Key_Delete, {}, "bc"},
        {"end, then more", "", Qt::Key_End, {}, "bc"},
        {"", "9", Qt::Key_unknown, {}, "bc9"},
        {"shift+left only moves the caret", "", Qt::Key_Left, Qt::ShiftModifier, "bc9"},
        {"select all selects nothing", "", Qt::Key_A, Qt::ControlModifier, "bc9"},
        {"ctrl+backspace deletes to the start", "", Qt::Key_Backspace, Qt::ControlModifier, "9"},
        {"typed at the start", "pq", Qt::Key_unknown, {}, "pq9"},
        {"shift+home empties", "", Qt::Key_Home, Qt::ShiftModifier, ""},
        {"typed again", "rs", Qt::Key_unknown, {}, "rs"},
        {"shift+end empties", "", Qt::Key_End, Qt::ShiftModifier, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        kxtest::typeKeys(m_edit.get(), step.typed);
        if (step.key != Qt::Key_unknown)
            key(step.key, step.modifiers);
        expectText(step.real);
    }
}

TEST_F(SecureEdit, NonAsciiCharactersAreKeptWhole) {
    // Characters of one, two and three UTF-8 bytes each show as one star, and backspace removes
    // the last one whole, all three of its bytes.
    for (char16_t c : {u'a', u'\u00e9', u'\u4e2d'}) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(c)));
        QApplication::sendEvent(m_edit.get(), &press);
    }
    EXPECT_EQ(m_edit->text(), QStringLiteral("***"));
    EXPECT_EQ(realText(*m_edit), "a\xC3\xA9\xE4\xB8\xAD");
    key(Qt::Key_Backspace);
    EXPECT_EQ(realText(*m_edit), "a\xC3\xA9");
}

TEST_F(SecureEdit, PasteAppendsButNothingCopiesOrCutsOut) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("xyz"));
    kxtest::typeKeys(m_edit.get(), "ab");
    key(Qt::Key_V, Qt::ControlModifier);
    expectText("abxyz");

    clipboard->setText(QStringLiteral("before"));
    // Copy, cut and ctrl+insert are each tried after a shift selection and after select all; the
    // clipboard must keep "before" and the text must keep "abxyz".
    for (Qt::Key k : {Qt::Key_C, Qt::Key_X, Qt::Key_Insert}) {
        key(Qt::Key_Left, Qt::ShiftModifier);
        key(Qt::Key_Left, Qt::ShiftModifier);
        key(k, Qt::ControlModifier);
        key(Qt::Key_A, Qt::ControlModifier);
        key(k, Qt::ControlModifier);
    }
    EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
    EXPECT_EQ(realText(*m_edit), "abxyz");
}

TEST_F(SecureEdit, MouseSelectionsAndDragsLeaveNoSelection) {
    kxtest::typeKeys(m_edit.get(), "secret");
    // Points 3 pixels in from each end, at mid-height, span the whole text for the drag.
    const QPoint left(3, m_edit->height() / 2);
    const QPoint right(m_edit->width() - 3, m_edit->height() / 2);
    QTest::mousePress(m_edit.get(), Qt::LeftButton, {}, left);
    QTest::mouseMove(m_edit.get(), right);
    QTest::mouseRelease(m_edit.get(), Qt::LeftButton, {}, right);
    EXPECT_FALSE(m_edit->hasSelectedText());
    QTest::mouseDClick(m_edit.get(), Qt::LeftButton, {}, left);
    EXPECT_FALSE(m_edit->hasSelectedText());
    QTest::mouseClick(m_edit.get(), Qt::LeftButton, Qt::ShiftModifier, right);
    EXPECT_FALSE(m_edit->hasSelectedText());
    expectText("secret");
    EXPECT_EQ(m_edit->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_FALSE(m_edit->dragEnabled());
    EXPECT_FALSE(m_edit->acceptDrops());
}

TEST_F(SecureEdit, InputMethodsSeeNothing) {
    kxtest::typeKeys(m_edit.get(), "hidden");
    EXPECT_FALSE(m_edit->testAttribute(Qt::WA_InputMethodEnabled));
    const Qt::InputMethodHints hints = m_edit->inputMethodHints();
    EXPECT_TRUE(hints.testFlag(Qt::ImhSensitiveData));
    EXPECT_TRUE(hints.testFlag(Qt::ImhHiddenText));
    // The real text "hidden" contains 'h' and the stars do not, so an 'h' in any answer would mean
    // the real text leaked.
    for (Qt::InputMethodQuery q : {Qt::ImSurroundingText, Qt::ImCurrentSelection,
                                   Qt::ImTextBeforeCursor, Qt::ImTextAfterCursor})
        EXPECT_FALSE(m_edit->inputMethodQuery(q).toString().contains(QLatin1Char('h'))) << q;
    // A commit that still arrives is typed like keys, never shown in clear.
    QInputMethodEvent commit;
    // A commit string is appended as if it had been typed.
    commit.setCommitString(QStringLiteral("42"));
    QApplication::sendEvent(m_edit.get(), &commit);
    expectText("hidden42");
}

TEST_F(SecureEdit, SetSecureTextAndTextFromOutside) {
    m_edit->SetSecureText("abcdef");
    expectText("abcdef");
    // A null text empties the store just as "" does, with a secure length of 0.
    m_edit->SetSecureText(nullptr);
    expectText("");
    EXPECT_EQ(m_edit->secureLength(), 0);
    m_edit->SetSecureText("k1");
    m_edit->SetSecureText("");
    expectText("");
    // Text put into the widget by other means joins the store and is masked.
    m_edit->setText(QStringLiteral("zz"));
    expectText("zz");
    m_edit->clear();
    expectText("");
    // FreeSecureText accepts null.
    CSecureEditEx::FreeSecureText(nullptr);
}

} // namespace
