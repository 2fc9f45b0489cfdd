// Receives broadcast signals from the session bus. Other programs send them too,
// so the arguments are read leniently and anything unexpected is dropped.
#include "platform/BusListener.h"

#include "platform/MessageBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMetaType>
#include <QVariant>

#include <optional>

namespace kx {

namespace {

// Any D-Bus integer type, as the two's-complement 64-bit value the sender meant.
std::optional<quint64> integerArgument(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toULongLong();
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::LongLong:
        return static_cast<quint64>(value.toLongLong());
    default:
        return std::nullopt;
    }
}

} // namespace

bool BusListener::connectToBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    // The slot takes the whole message, so signals of any signature arrive and
    // are checked here instead of being rejected by a fixed signature.
    return bus.connect(QString(), QString::fromLatin1(MessageBus::kPath),
                       QString::fromLatin1(MessageBus::kInterface),
                       QString::fromLatin1(MessageBus::kMember), this,
                       SLOT(onMessage(QDBusMessage)));
}

void BusListener::onMessage(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (args.isEmpty() || args.at(0).metaType().id() != QMetaType::QString) {
        return;
    }
    std::optional<quint64> wParam = quint64{0};
    std::optional<quint64> lParam = quint64{0};
    if (args.size() > 1) {
        wParam = integerArgument(args.at(1));
    }
    if (args.size() > 2) {
        lParam = integerArgument(args.at(2));
    }
    if (!wParam || !lParam) {
        return;
    }
    MessageBus::DeliverCopy(args.at(0).toString().toStdString(), *wParam,
                            static_cast<qint64>(*lParam));
}

} // namespace kx
