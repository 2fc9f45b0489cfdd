// The hand-off of asynchronous messages from logic that has no widgets to the
// layer that shows them.
#pragma once

#include <string>

class QObject;

namespace kx {

// Where asynchronous messages go. The widget layer installs ShowMessageAsync;
// tests install a recorder. Without a handler the message is dropped.
using AsyncMessageHandler = void (*)(QObject* owner, const std::string& text);
void SetAsyncMessageHandler(AsyncMessageHandler handler);
void PostAsyncMessage(QObject* owner, const std::string& text);

} // namespace kx
