// Registration and posting of tray command events.
#include "controls/TrayCommandEvent.h"

#include <QCoreApplication>

namespace kx {

QEvent::Type TrayCommandEvent::eventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void TrayCommandEvent::post(QObject* target, uint32_t command) {
    if (target)
        QCoreApplication::postEvent(target, new TrayCommandEvent(command));
}

} // namespace kx
