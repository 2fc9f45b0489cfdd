// Transient, asynchronous and modal message boxes.
#include "controls/MessageBoxes.h"

#include "controls/CKxMsgDlg.h"
#include "controls/MessageCapture.h"
#include "text/AsyncMessage.h"
#include "text/EventHold.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <memory>

namespace kx {

namespace {

bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Moves `window` so its frame's centre lies on the centre of the visible parent's rectangle in
// global coordinates, or of the available area of the parent's screen (the primary screen with no
// parent) when the parent is hidden or absent; with no screen found the window stays put.
void centreOver(QWidget* window, QWidget* parent) {
    QRect area;
    if (parent && parent->isVisible())
        area = QRect(parent->mapToGlobal(QPoint(0, 0)), parent->size());
    else if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    if (area.isValid()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(area.center());
        window->move(frame.topLeft());
    }
}

// None, and any value outside the enum, falls out of the switch to NoIcon.
QMessageBox::Icon boxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::Critical:
        return QMessageBox::Critical;
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// Captured messages return before any Qt work, so tests need no application; each shown box is a
// separate modeless QMessageBox deleted on close, so several can be open at once.
void showAsyncBox(QObject* owner, const std::string& text) {
    const std::string title = LookupText(textid::ToolTitle);
    if (MessageCapture::record({MessageCapture::Kind::Async, text, title, owner, MessageButtons::Ok,
                                MessageIcon::None}))
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Each box gets its own copy of the text and a guarded owner, so quick
    // successive calls never show each other's text or a dead owner.
    QPointer<QObject> guard(owner);
    const bool hadOwner = owner != nullptr;
    auto show = [guard, hadOwner, text, title] {
        // An owner that is not a QWidget, or was destroyed before the lambda runs, yields a box
        // with no parent.
        QWidget* parent = hadOwner ? qobject_cast<QWidget*>(guard.data()) : nullptr;
        auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromStdString(title),
                                    QString::fromStdString(text), QMessageBox::Ok, parent);
        box->setObjectName(QStringLiteral("asyncMessage"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->setTextFormat(Qt::PlainText);
        box->show();
    };
    // Off the GUI thread the lambda is queued on the application object, so the box is built on
    // the GUI thread when its event loop gets to it; the caller never waits.
    if (onGuiThread())
        show();
    else
        QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
}

// Free function with the signature SetAsyncMessageHandler takes.
void asyncHandler(QObject* owner, const std::string& text) {
    showAsyncBox(owner, text);
}

} // namespace

void ShowTransientMessage(const std::string& text, QWidget* parent) {
    if (MessageCapture::record({MessageCapture::Kind::Transient, text, std::string(), parent,
                                MessageButtons::Ok, MessageIcon::None}))
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // The call re-enters itself on the GUI thread with a guarded parent while this thread sleeps
    // DefaultDisplayMillis, so the caller blocks for about as long as the window shows.
    if (!onGuiThread()) {
        QPointer<QWidget> guard(parent);
        QMetaObject::invokeMethod(
            app, [guard, text] { ShowTransientMessage(text, guard.data()); }, Qt::QueuedConnection);
        QThread::msleep(CKxMsgDlg::DefaultDisplayMillis);
        return;
    }

    // Started before the window is built, so creation and the first paint count against the
    // display time.
    QElapsedTimer clock;
    clock.start();
    auto window = std::make_unique<CKxMsgDlg>(parent);
    window->messageText = text;
    window->exchangeToWindow();
    window->show();
    centreOver(window.get(), parent);
    // repaint paints at once, so the text is on screen before the event loop below ever runs.
    window->repaint();

    {
        // Only painting and timers run until the time is up; see the header.
        EventHold hold;
        // For example, with displayMillis 2000 and 150 ms already spent building and painting, the
        // loop runs for 1850 ms.
        const qint64 remaining = window->displayMillis - clock.elapsed();
        if (remaining > 0) {
            QEventLoop loop;
            QTimer::singleShot(static_cast<int>(remaining), Qt::PreciseTimer, &loop,
                               &QEventLoop::quit);
            // Keyboard and mouse input stays queued; only the single-shot timer ends the loop.
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        // If the loop returned early, say 3 ms short, those 3 ms are slept, so the window stays up
        // at least displayMillis.
        const qint64 left = window->displayMillis - clock.elapsed();
        if (left > 0)
            QThread::msleep(static_cast<unsigned long>(left));
        window->hide();
        // Hidden and destroyed while the EventHold still lives, so held events arrive only after
        // the window is gone.
        window.reset();
    }
}

void ShowMessageAsync(QWidget* owner, const std::string& text) {
    showAsyncBox(owner, text);
}

MessageAnswer ShowModalMessage(QWidget* owner, const std::string& text, const std::string& title,
                               MessageButtons buttons, MessageIcon icon) {
    // Stays Cancel unless record, with an active capture, overwrites it.
    MessageAnswer answer = MessageAnswer::Cancel;
    if (MessageCapture::record({MessageCapture::Kind::Modal, text, title, owner, buttons, icon},
                               &answer))
        return answer;
    // Off the GUI thread no box is shown; the result is what Escape would give.
    if (!onGuiThread())
        return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
    const QMessageBox::StandardButtons standard =
        buttons == MessageButtons::OkCancel ? QMessageBox::Ok | QMessageBox::Cancel
                                            : QMessageBox::StandardButtons(QMessageBox::Ok);
    QMessageBox box(boxIcon(icon), QString::fromStdString(title), QString::fromStdString(text),
                    standard, owner);
    box.setObjectName(QStringLiteral("modalMessage"));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    // Escape gives Cancel when that button exists, otherwise Ok, matching the answer used off the
    // GUI thread and by captures.
    box.setEscapeButton(buttons == MessageButtons::OkCancel ? QMessageBox::Cancel
                                                            : QMessageBox::Ok);
    // Every result other than Ok becomes Cancel.
    return box.exec() == QMessageBox::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
}

void InstallMessageHandlers() {
    SetAsyncMessageHandler(&asyncHandler);
}

} // namespace kx
