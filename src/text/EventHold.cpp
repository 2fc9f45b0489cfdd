// Holding back custom events during a wait on the GUI thread.
#include "text/EventHold.h"

#include <QCoreApplication>
#include <QEvent>

#include <typeinfo>

namespace kx {

EventHold::EventHold() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

EventHold::~EventHold() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    for (Held& held : m_held)
        if (held.receiver)
            QCoreApplication::postEvent(held.receiver, held.event.release());
}

std::unique_ptr<QEvent> EventHold::holdableCopy(const QEvent* event) {
    const int type = event->type();
    if (type < QEvent::User || type > QEvent::MaxUser)
        return nullptr;
    // A class without its own clone() would come back cut down to QEvent.
    std::unique_ptr<QEvent> copy(event->clone());
    if (!copy)
        return nullptr;
    const QEvent& copied = *copy;
    if (typeid(copied) != typeid(*event))
        return nullptr;
    return copy;
}

bool EventHold::eventFilter(QObject* watched, QEvent* event) {
    if (watched) {
        if (std::unique_ptr<QEvent> copy = holdableCopy(event)) {
            m_held.push_back(Held{watched, std::move(copy)});
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kx
