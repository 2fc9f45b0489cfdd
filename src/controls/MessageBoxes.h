// The ways the program tells the user something: the transient message
// window, the asynchronous message box and the modal question box.
#pragma once

#include <string>

class QObject;
class QWidget;

namespace kx {

enum class MessageButtons { Ok, OkCancel };
enum class MessageIcon { None, Information, Warning, Critical, Question };
enum class MessageAnswer { Ok, Cancel };

// Shows `text` in a CKxMsgDlg centred over `parent` (the screen when there is
// none or it is hidden), painted at once, and returns after displayMillis
// (2000 ms) once the window is gone. Meanwhile the GUI thread only paints and
// runs timers: user input waits in the window system's queue and the
// program's own posted events (device events, bus messages) are held back by
// an EventHold and delivered afterwards, in their order. From another thread
// the window is shown on the GUI thread and the caller waits out the time.
void ShowTransientMessage(const std::string& text, QWidget* parent);

// Returns at once; a modeless message box titled with text 13200 and an OK
// button shows its own copy of `text`, owned by `owner`, on the GUI thread.
// Callable from any thread.
void ShowMessageAsync(QWidget* owner, const std::string& text);

// A modal message box owned by `owner`; returns the button the user chose
// (Escape or closing the box counts as Cancel, or as OK when that is the
// only button).
MessageAnswer ShowModalMessage(QWidget* owner, const std::string& text, const std::string& title,
                               MessageButtons buttons = MessageButtons::Ok,
                               MessageIcon icon = MessageIcon::None);

// Routes kx::PostAsyncMessage (the PIN text rule and other logic) to
// ShowMessageAsync. Called once at start.
void InstallMessageHandlers();

} // namespace kx
