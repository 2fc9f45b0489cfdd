// The owner-drawn buttons and the navigation bar driven by synthesised mouse
// and key events, offscreen.
#include "controls/CKxButtonCur.h"
#include "controls/CXButtonXP.h"
#include "controls/CXTOutlookBar.h"

#include "gui/GuiTestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

QApplication& app() {
    return kxtest::guiApplication("controls_test", kxtest::Broadcasts::ThisProcess);
}

// A shown window with one child placed at (20, 20), and room around it for the
// pointer to leave to.
struct Stage {
    QWidget window;
    explicit Stage(QWidget* child, QSize size = QSize(80, 40)) {
        child->setParent(&window);
        child->setGeometry(QRect(QPoint(20, 20), size));
        window.resize(size.width() + 80, size.height() + 80);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QPoint outside() const { return QPoint(5, 5); }
};

TEST(CKxButtonCurTest, CaptionHiddenWhileThePointerRests) {
    app();
    auto* key = new kx::CKxButtonCur;
    key->setCaption(QStringLiteral("7"));
    Stage stage(key);

    QTest::mouseMove(&stage.window, key->geometry().center());
    EXPECT_EQ(key->text(), "7") << "not before the pointer rested";
    EXPECT_TRUE(QTest::qWaitFor([&] { return key->text() == "*"; }, 2000));
    EXPECT_EQ(key->caption(), "7");

    // Relabelled while hidden: leaving shows the caption the key types now.
    key->setCaption(QStringLiteral("3"));
    EXPECT_EQ(key->text(), "*");
    QTest::mouseMove(&stage.window, stage.outside());
    EXPECT_EQ(key->text(), "3");
    EXPECT_FALSE(key->captionHidden());

    // A pass that does not rest leaves the caption alone.
    QTest::mouseMove(&stage.window, key->geometry().center());
    QTest::mouseMove(&stage.window, stage.outside());
    QTest::qWait(3 * kx::CKxButtonCur::kHoverMilliseconds);
    EXPECT_EQ(key->text(), "3");
}

TEST(CXButtonXPTest, HotWhileThePointerIsOver) {
    app();
    auto* button = new kx::CXButtonXP;
    button->setText(QStringLiteral("Shift"));
    Stage stage(button);
    EXPECT_FALSE(button->isHot());
    QTest::mouseMove(&stage.window, button->geometry().center());
    EXPECT_TRUE(button->isHot());
    QTest::mouseMove(&stage.window, stage.outside());
    EXPECT_FALSE(button->isHot());
}

// In toggle mode a click inverts the state and is reported; a press released
// outside shows the old state while the pointer is out and leaves it unchanged,
// with no click. Without toggle mode the pressed look lasts while held.
TEST(CXButtonXPTest, ToggleAndPressedLooks) {
    app();
    struct Case {
        const char* name;
        bool toggle;
        bool releaseInside;
        bool pressedWhileHeldInside;
        bool pressedWhileHeldOutside;
        bool stateAfter;
        int clicks;
    };
    const Case cases[] = {
        {"toggle, click", true, true, true, false, true, 1},
        {"toggle, released outside", true, false, true, false, false, 0},
        {"push, click", false, true, true, false, false, 1},
        {"push, released outside", false, false, true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* button = new kx::CXButtonXP;
        button->setText(QStringLiteral("Shift"));
        Stage stage(button);
        button->SetToggleMode(c.toggle);
        QSignalSpy clicked(button, &QPushButton::clicked);

        // Presses go to the button itself (as the pointer grab would have it);
        // moves go through the window so that the pointer enters and leaves.
        const QPoint inside = button->rect().center();
        const QPoint away(-15, -15);
        QTest::mouseMove(button, inside);
        QTest::mousePress(button, Qt::LeftButton, {}, inside);
        EXPECT_EQ(button->showsPressed(), c.pressedWhileHeldInside);
        if (!c.releaseInside) {
            QTest::mouseMove(button, away);
            EXPECT_EQ(button->showsPressed(), c.pressedWhileHeldOutside);
        }
        QTest::mouseRelease(button, Qt::LeftButton, {}, c.releaseInside ? inside : away);
        EXPECT_EQ(button->ToggleState(), c.stateAfter);
        EXPECT_EQ(button->showsPressed(), c.stateAfter);
        EXPECT_EQ(clicked.count(), c.clicks);
    }
}

TEST(CXButtonXPTest, SetToggleStateShowsIt) {
    app();
    kx::CXButtonXP button;
    button.SetToggleMode(true);
    button.SetToggleState(true);
    EXPECT_TRUE(button.showsPressed());
    button.SetToggleMode(true);
    EXPECT_FALSE(button.ToggleState()) << "setting the mode releases the toggle";
}

// A style-drawn button that is the dialog's default button still answers Enter
// typed in another control of the dialog.
TEST(CXButtonXPTest, DefaultButtonTakesEnter) {
    app();
    QDialog dialog;
    auto* edit = new QLineEdit(&dialog);
    auto* ok = new kx::CXButtonXP(&dialog);
    ok->setText(QStringLiteral("OK"));
    ok->setDefault(true);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(edit);
    layout->addWidget(ok);
    QSignalSpy clicked(ok, &QPushButton::clicked);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 1);
}

// The navigation bar frames the entry under the pointer raised, sunken while the
// button is down on it; the current entry stays sunken; moving off the bar
// takes the hover frame away at once.
TEST(CXTOutlookBarTest, HoverAndPressedFrames) {
    app();
    using Frame = kx::CXTOutlookBar::Frame;
    auto* bar = new kx::CXTOutlookBar(nullptr, 1010);
    for (const char* caption : {"Device info", "Cert manager", "Pin manage"})
        bar->addItem(174, caption);
    Stage stage(bar, QSize(180, 300));
    bar->setCurrentItem(2);
    QWidget* viewport = bar->viewport();
    auto at = [&](int entry) { return bar->visualItemRect(bar->item(entry)).center(); };
    EXPECT_EQ(bar->frameOf(0), Frame::None);
    EXPECT_EQ(bar->frameOf(2), Frame::Sunken);

    QTest::mouseMove(viewport, at(0));
    EXPECT_EQ(bar->hoverItem(), 0);
    EXPECT_EQ(bar->frameOf(0), Frame::Raised);
    QTest::mouseMove(viewport, at(1));
    EXPECT_EQ(bar->frameOf(0), Frame::None);
    EXPECT_EQ(bar->frameOf(1), Frame::Raised);
    QTest::mousePress(viewport, Qt::LeftButton, {}, at(1));
    EXPECT_EQ(bar->frameOf(1), Frame::Sunken);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at(1));
    EXPECT_EQ(bar->frameOf(1), Frame::Raised);
    QTest::mouseMove(viewport, at(2));
    EXPECT_EQ(bar->frameOf(2), Frame::Sunken) << "the current entry under the pointer";

    QTest::mouseMove(&stage.window, stage.outside());
    EXPECT_EQ(bar->hoverItem(), -1);
    EXPECT_EQ(bar->frameOf(1), Frame::None);
    EXPECT_EQ(bar->frameOf(2), Frame::Sunken);
}

} // namespace
