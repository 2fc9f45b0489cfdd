// The message bus's end of the session bus: receives broadcast signals and turns
// those with a registered name into copies for the receivers.
#pragma once

#include <QObject>

class QDBusMessage;

namespace kx {

class BusListener : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Subscribes to broadcasts; false when there is no session bus.
    bool connectToBus();

public Q_SLOTS:
    void onMessage(const QDBusMessage& message);
};

} // namespace kx
