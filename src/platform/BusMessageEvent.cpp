// The event that carries a registered window-style message to a bus receiver.
#include "platform/BusMessageEvent.h"

#include "platform/MessageBus.h"

#include <utility>

namespace kx {

// Each broadcast copy, clones included, counts as queued from its construction until its
// destructor reports it done. Addressed messages are never counted.
BusMessageEvent::BusMessageEvent(int message, std::string name, quint64 wParam, qint64 lParam,
                                 bool addressed)
    : QEvent(eventType()), m_message(message), m_name(std::move(name)), m_wParam(wParam),
      m_lParam(lParam), m_addressed(addressed) {
    if (!m_addressed) {
        MessageBus::noteCopyQueued();
    }
}

BusMessageEvent::~BusMessageEvent() {
    if (!m_addressed) {
        MessageBus::noteCopyDone();
    }
}

// The type is registered on the first call only, and every later call returns that same value.
QEvent::Type BusMessageEvent::eventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace kx
