// The message dialogs on the offscreen platform: the transient window keeps
// the caller for its display time and holds device events back; asynchronous
// boxes each show their own text from any thread; modal questions return the
// button chosen; the capture hook records instead of showing.
#include "controls/MessageBoxes.h"
#include "controls/CKxMsgDlg.h"
#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "text/AsyncMessage.h"
#include "text/PinTextRule.h"
#include "text/TextLookup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

// Drives the message helpers through a shared offscreen application and checks what each one puts
// on screen or holds back. The transient window blocks its caller, so single-shot timers set up
// before the call are the only way to inspect it while it is up. Asynchronous boxes are found
// afterwards among the top-level widgets by object name. They are then closed with their deferred
// deletes flushed, so later tests do not count them. Modal questions are answered from a
// zero-delay timer that finds the active modal widget, and the capture tests read back the records
// a MessageCapture took instead.
QApplication& app() {
    return kxtest::guiApplication("msgdlg_test", kxtest::Broadcasts::SessionBus);
}

// Registered once during static initialisation, so the type is unique in the process and apart
// from every built-in type; DeviceReceiver counts only this one.
const QEvent::Type kDeviceEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class DeviceEvent : public QEvent {
public:
    DeviceEvent() : QEvent(kDeviceEvent) {}
    // Overriding clone keeps the DeviceEvent type when Qt copies the event, instead of producing a
    // plain QEvent.
    DeviceEvent* clone() const override { return new DeviceEvent(*this); }
};

class DeviceReceiver : public QObject {
public:
    int count = 0;
    // Counts and accepts each DeviceEvent, and returning true ends its handling there; every other
    // event goes to QObject's default handler.
    bool event(QEvent* e) override {
        if (e->type() == kDeviceEvent) {
            ++count;
            return true;
        }
        return QObject::event(e);
    }
};

// Only visible boxes whose object name matches are collected, so boxes already closed by closeAll
// or not yet shown are left out; an empty vector means none is up.
std::vector<QMessageBox*> visibleBoxes(const QString& objectName) {
    std::vector<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget))
            if (box->isVisible() && box->objectName() == objectName)
                boxes.push_back(box);
    return boxes;
}

// The cast is static, so the object name alone decides which widget is treated as a CKxMsgDlg;
// nullptr means no such window is visible.
CKxMsgDlg* visibleTransient() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("transientMessage") && widget->isVisible())
            return static_cast<CKxMsgDlg*>(widget);
    return nullptr;
}

// Processes events until `done` holds or a generous limit passes.
template <typename Predicate> bool processUntil(Predicate done) {
    // Each pass waits at most 50 ms for events, so done is rechecked about twenty times a second
    // for up to 10 seconds; the final call of done gives the result, so a condition met on the
    // last pass still counts.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

void closeAll(const std::vector<QMessageBox*>& boxes) {
    for (QMessageBox* box : boxes)
        box->close();
    // close may only hide a box; this pass and the flushed DeferredDelete events destroy any box
    // set to delete itself, before the next test scans the top-level widgets.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(CKxMsgDlg, StartsEmptyWithTwoSecondsAndAFramelessBox) {
    // Every test calls app() first so the shared QApplication exists before any widget is built.
    app();
    CKxMsgDlg dialog;
    EXPECT_EQ(dialog.messageText, "");
    EXPECT_EQ(dialog.displayMillis, 2000);
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    QLabel* label = dialog.findChild<QLabel*>(QStringLiteral("messageText"));
    ASSERT_EQ(label, dialog.messageLabel());
    EXPECT_EQ(label->property("controlId").toInt(), CKxMsgDlg::IDC_MESSAGE_TEXT);
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    // Mixed Latin and CJK text checks that exchangeToWindow carries messageText into the label
    // without losing any UTF-8 characters.
    dialog.messageText = "héllo 你好";
    dialog.exchangeToWindow();
    EXPECT_EQ(label->text(), QString::fromUtf8("héllo 你好"));
}

TEST(TransientMessage, ShowsTheTextForTwoSecondsAndHoldsDeviceEvents) {
    app();
    QWidget parent;
    parent.resize(640, 480);
    parent.move(100, 80);
    parent.show();
    DeviceReceiver receiver;

    bool seen = false;
    QString seenText;
    QPoint seenCentre;
    int deliveredDuringWait = -1;
    // This timer fires inside the event processing that goes on while ShowTransientMessage blocks:
    // at 300 ms it records the window, posts one device event, and 300 ms later reads the count,
    // which must still be 0 because the window holds such events back.
    QTimer::singleShot(300, [&] {
        if (CKxMsgDlg* window = visibleTransient()) {
            seen = true;
            seenText = window->messageLabel()->text();
            seenCentre = window->frameGeometry().center();
        }
        QCoreApplication::postEvent(&receiver, new DeviceEvent);
        QTimer::singleShot(300, [&] { deliveredDuringWait = receiver.count; });
    });

    const std::string text = "User pin  must between 1 and 63 characters";
    QElapsedTimer clock;
    clock.start();
    kx::ShowTransientMessage(text, &parent);
    // An elapsed time of at least 2000 ms matches displayMillis: the call returns only after the
    // full display time.
    const qint64 elapsed = clock.elapsed();

    EXPECT_GE(elapsed, 2000);
    EXPECT_TRUE(seen);
    EXPECT_EQ(seenText, QString::fromStdString(text));
    // The parent's centre in global coordinates; the window's frame centre may differ by up to 4
    // pixels in Manhattan distance to allow for rounding.
    const QPoint parentCentre = QRect(parent.mapToGlobal(QPoint(0, 0)), parent.size()).center();
    EXPECT_LE((seenCentre - parentCentre).manhattanLength(), 4);
    EXPECT_EQ(deliveredDuringWait, 0);
    EXPECT_EQ(visibleTransient(), nullptr);
    EXPECT_TRUE(parent.findChildren<CKxMsgDlg*>().isEmpty()); // gone, not just hidden

    // One more pass delivers the held DeviceEvent now that the window is gone.
    QApplication::processEvents();
    EXPECT_EQ(receiver.count, 1); // held, not lost
}

TEST(TransientMessage, WithoutParentIsCentredOnTheScreen) {
    app();
    QPoint centre;
    // Without a parent, the window centre is compared with the centre of the primary screen's
    // available geometry.
    QTimer::singleShot(100, [&] {
        if (CKxMsgDlg* window = visibleTransient())
            centre = window->frameGeometry().center();
    });
    kx::ShowTransientMessage("x", nullptr);
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((centre - screenCentre).manhattanLength(), 4);
}

TEST(AsyncMessage, TwoQuickCallsShowTwoBoxesWithTheirOwnTexts) {
    app();
    QWidget owner;
    owner.show();
    // Both calls come before any event processing, and each must produce its own box; the second
    // must not replace the text of the first.
    kx::ShowMessageAsync(&owner, "first");
    kx::ShowMessageAsync(&owner, "second");
    ASSERT_TRUE(processUntil([] { return visibleBoxes("asyncMessage").size() == 2; }));
    const auto boxes = visibleBoxes("asyncMessage");
    std::set<QString> texts;
    for (QMessageBox* box : boxes) {
        texts.insert(box->text());
        // The title is looked up by text id 13200, the same id the modal test passes as its
        // caption.
        EXPECT_EQ(box->windowTitle(), QString::fromStdString(kx::LookupText(13200)));
        EXPECT_EQ(box->parentWidget(), &owner);
        EXPECT_FALSE(box->isModal());
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    }
    EXPECT_EQ(texts, (std::set<QString>{"first", "second"}));
    closeAll(boxes);
}

TEST(AsyncMessage, FromAnotherThreadTheBoxLivesOnTheGuiThread) {
    app();
    QWidget owner;
    owner.show();
    // The worker is joined before any GUI event is processed, so the boxes can only appear through
    // work queued to the GUI thread; the thread() check confirms they were created there.
    std::thread worker([&] {
        kx::ShowMessageAsync(&owner, "from worker one");
        kx::ShowMessageAsync(&owner, "from worker two");
    });
    worker.join();
    ASSERT_TRUE(processUntil([] { return visibleBoxes("asyncMessage").size() == 2; }));
    std::set<QString> texts;
    for (QMessageBox* box : visibleBoxes("asyncMessage")) {
        texts.insert(box->text());
        EXPECT_EQ(box->thread(), QApplication::instance()->thread());
        EXPECT_EQ(box->parentWidget(), &owner);
    }
    EXPECT_EQ(texts, (std::set<QString>{"from worker one", "from worker two"}));
    closeAll(visibleBoxes("asyncMessage"));
}

TEST(AsyncMessage, OwnerGoneBeforeTheBoxShowsStillShowsTheText) {
    app();
    auto* owner = new QWidget;
    // The owner is deleted after the request is queued but before the event loop runs; the box
    // then has no parent, yet it still shows the text.
    std::thread worker([&] { kx::ShowMessageAsync(owner, "owner gone"); });
    worker.join();
    delete owner;
    ASSERT_TRUE(processUntil([] { return visibleBoxes("asyncMessage").size() == 1; }));
    QMessageBox* box = visibleBoxes("asyncMessage").front();
    EXPECT_EQ(box->text(), "owner gone");
    EXPECT_EQ(box->parentWidget(), nullptr);
    closeAll({box});
}

TEST(ModalMessage, ReturnsTheButtonChosen) {
    app();
    QWidget owner;
    owner.show();
    // Two looked-up strings joined by a carriage return, which the box must show verbatim.
    const std::string text = kx::LookupText(10015) + "\r" + kx::LookupText(10016);
    struct Case {
        kx::MessageButtons buttons;
        int press; // a standard button, or 0 for Escape
        kx::MessageAnswer expected;
    };
    // Escape is done with reject, and on an OkCancel box it must map to Cancel, just as the Cancel
    // button does.
    const Case cases[] = {
        {kx::MessageButtons::OkCancel, QMessageBox::Ok, kx::MessageAnswer::Ok},
        {kx::MessageButtons::OkCancel, QMessageBox::Cancel, kx::MessageAnswer::Cancel},
        {kx::MessageButtons::OkCancel, 0, kx::MessageAnswer::Cancel},
        {kx::MessageButtons::Ok, QMessageBox::Ok, kx::MessageAnswer::Ok},
    };
    for (const Case& c : cases) {
        QString seenText;
        QString seenTitle;
        QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
        // A zero-delay timer fires once ShowModalMessage has entered its modal loop, so
        // activeModalWidget is the box being shown.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            seenText = box->text();
            seenTitle = box->windowTitle();
            seenIcon = box->icon();
            if (c.press)
                box->button(static_cast<QMessageBox::StandardButton>(c.press))->click();
            else
                box->reject();
        });
        const kx::MessageAnswer answer = kx::ShowModalMessage(
            &owner, text, kx::LookupText(13200), c.buttons, kx::MessageIcon::Information);
        EXPECT_EQ(answer, c.expected) << c.press;
        EXPECT_EQ(seenText, QString::fromStdString(text));
        // The caption looked up by id 13200 must equal this fixed English text.
        EXPECT_EQ(seenTitle, QStringLiteral("Marlo manage tool"));
        EXPECT_EQ(seenIcon, QMessageBox::Information);
    }
}

TEST(MessageCapture, RecordsInsteadOfShowingAndAnswersQuestions) {
    app();
    QWidget owner;
    // While capture exists, each helper records the call instead of showing anything, and this
    // includes the call made from the worker thread.
    kx::MessageCapture capture;
    kx::ShowTransientMessage("transient", &owner);
    std::thread worker([&] { kx::ShowMessageAsync(&owner, "async"); });
    worker.join();
    // The preset answer covers one question only: q1 gets Ok, q2 falls back to Cancel on an
    // OkCancel box, and q3 gets Ok on an Ok-only box.
    capture.setNextAnswer(kx::MessageAnswer::Ok);
    EXPECT_EQ(kx::ShowModalMessage(&owner, "q1", "t", kx::MessageButtons::OkCancel),
              kx::MessageAnswer::Ok);
    EXPECT_EQ(kx::ShowModalMessage(&owner, "q2", "t", kx::MessageButtons::OkCancel),
              kx::MessageAnswer::Cancel);
    EXPECT_EQ(kx::ShowModalMessage(&owner, "q3", "t", kx::MessageButtons::Ok),
              kx::MessageAnswer::Ok);

    // An event pass would bring up any box or window that had been queued; none may appear.
    QApplication::processEvents();
    EXPECT_TRUE(visibleBoxes("asyncMessage").empty());
    EXPECT_EQ(visibleTransient(), nullptr);

    const auto messages = capture.messages();
    // Five records in call order: one transient, one async, then the three modal questions.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].kind, kx::MessageCapture::Kind::Transient);
    EXPECT_EQ(messages[1].kind, kx::MessageCapture::Kind::Async);
    EXPECT_EQ(messages[1].title, kx::LookupText(13200));
    EXPECT_EQ(messages[2].kind, kx::MessageCapture::Kind::Modal);
    for (const auto& message : messages)
        EXPECT_EQ(message.owner, &owner);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"transient", "async", "q1", "q2", "q3"}));
}

TEST(MessageCapture, PinRuleMessagesReachTheAsyncBoxOnceInstalled) {
    app();
    QWidget owner;
    // Once the handlers are installed, the PIN rule's messages take the asynchronous box path, so
    // the capture records them as Async; the handler is cleared at the end so later tests do not
    // inherit it.
    kx::InstallMessageHandlers();
    kx::MessageCapture capture;
    // "1" is too short and "12 4" contains a space, which gives the two messages below; "1234"
    // passes without any message.
    EXPECT_FALSE(kx::CheckPinText("1", &owner));
    EXPECT_FALSE(kx::CheckPinText("12 4", &owner));
    EXPECT_TRUE(kx::CheckPinText("1234", &owner));
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "Len of User pin must between 2-16");
    EXPECT_EQ(messages[1].text, "Invalid userpin");
    for (const auto& message : messages) {
        EXPECT_EQ(message.kind, kx::MessageCapture::Kind::Async);
        EXPECT_EQ(message.owner, &owner);
    }
    kx::SetAsyncMessageHandler(nullptr);
}

} // namespace
