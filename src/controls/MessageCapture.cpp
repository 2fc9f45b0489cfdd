// Recording of messages for tests.
#include "controls/MessageCapture.h"

namespace kx {

namespace {

// Guards the active capture against messages recorded from other threads
// while a capture begins or ends.
std::mutex activeMutex;
// Innermost live capture; captures form a stack through m_previous, so ending a nested capture
// makes the outer one active again.
MessageCapture* activeCapture = nullptr;

} // namespace

MessageCapture::MessageCapture() {
    std::lock_guard lock(activeMutex);
    m_previous = activeCapture;
    activeCapture = this;
}

// Restores whatever was active at construction, so captures must end in reverse order of creation.
MessageCapture::~MessageCapture() {
    std::lock_guard lock(activeMutex);
    activeCapture = m_previous;
}

// Returns a copy taken under the lock, so callers may read while other threads record.
std::vector<MessageCapture::Message> MessageCapture::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::vector<std::string> MessageCapture::texts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> result;
    for (const Message& message : m_messages)
        result.push_back(message.text);
    return result;
}

void MessageCapture::clear() {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

void MessageCapture::setNextAnswer(MessageAnswer answer) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(answer);
}

bool MessageCapture::record(const Message& message, MessageAnswer* answer) {
    // activeMutex is held through the whole record, so the capture cannot end between lookup and
    // push; m_mutex is then taken inside it.
    std::lock_guard activeLock(activeMutex);
    MessageCapture* capture = activeCapture;
    if (!capture)
        return false;
    std::lock_guard lock(capture->m_mutex);
    capture->m_messages.push_back(message);
    if (answer) {
        // Queued answers are used first in, first out; once none are left the answer matches
        // Escape: Ok for an Ok-only box, otherwise Cancel.
        if (!capture->m_answers.empty()) {
            *answer = capture->m_answers.front();
            capture->m_answers.pop_front();
        } else {
            *answer =
                message.buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
        }
    }
    return true;
}

} // namespace kx
