// Test hook for the message boxes: while a MessageCapture lives, transient,
// asynchronous and modal messages are recorded instead of shown, nobody waits,
// and modal questions get the answers queued with setNextAnswer.
#pragma once

#include "controls/MessageBoxes.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class QObject;

namespace kx {

class MessageCapture {
public:
    enum class Kind { Transient, Async, Modal };
    struct Message {
        Kind kind;
        std::string text;
        std::string title;
        QObject* owner;
        MessageButtons buttons;
        MessageIcon icon;
    };

    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::vector<Message> messages() const;
    std::vector<std::string> texts() const;
    void clear();

    // The answer of the next modal question; without one, a question is
    // answered as if the user pressed Escape (Cancel, or OK when alone).
    void setNextAnswer(MessageAnswer answer);

    // Records `message` in the active capture, if any, and tells whether it
    // did; `answer` receives the modal answer.
    static bool record(const Message& message, MessageAnswer* answer = nullptr);

private:
    MessageCapture* m_previous;
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::deque<MessageAnswer> m_answers;
};

} // namespace kx
