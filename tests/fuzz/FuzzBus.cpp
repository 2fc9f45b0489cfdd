// Broadcasts any program on the session bus may send: the listener receives
// the whole message and must read arguments of any count and type.
#include "platform/BusListener.h"
#include "platform/MessageBus.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QStringList>

#include <cstdlib>

namespace {

// Both objects are created once in LLVMFuzzerInitialize and live for the whole process.
QCoreApplication* g_app = nullptr;
kx::BusListener* g_listener = nullptr;
// These are registered at start and picked by text(), so part of the fuzzed strings match a
// registered message name.
const char* const kNames[] = {"0E3C969D-2579-4797-A880-66655328835D_20203", "KxFuzzMessage",
                              "KxFuzzOther"};

class Receiver : public QObject {
public:
    // Accepts and drops every event, so delivered copies end here.
    bool event(QEvent*) override { return true; }
};

// A consumed bool picks either a registered name or up to 300 fuzzed bytes decoded as UTF-8.
QString text(FuzzedDataProvider& in) {
    if (in.ConsumeBool())
        return QString::fromLatin1(in.PickValueInArray(kNames));
    return QString::fromUtf8(in.ConsumeRandomLengthString(300));
}

// Produces one argument of a basic bus type, a byte array, a list of two texts or a nested
// variant.
QVariant argument(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange(0, 12)) {
    case 0:
        return text(in);
    case 1:
        return QVariant::fromValue(in.ConsumeIntegral<uchar>());
    case 2:
        return QVariant::fromValue(in.ConsumeIntegral<short>());
    case 3:
        return QVariant::fromValue(in.ConsumeIntegral<ushort>());
    case 4:
        return QVariant::fromValue(in.ConsumeIntegral<int>());
    case 5:
        return QVariant::fromValue(in.ConsumeIntegral<uint>());
    case 6:
        return QVariant::fromValue(in.ConsumeIntegral<qlonglong>());
    case 7:
        return QVariant::fromValue(in.ConsumeIntegral<qulonglong>());
    case 8:
        return QVariant::fromValue(in.ConsumeFloatingPoint<double>());
    case 9:
        return QVariant::fromValue(in.ConsumeBool());
    case 10:
        return QVariant::fromValue(QByteArray::fromStdString(in.ConsumeRandomLengthString(300)));
    case 11:
        return QVariant::fromValue(QStringList{text(in), text(in)});
    default:
        // Nested variants are built only at depths 0 to 2. Depth 3 yields an empty QVariant, which
        // bounds both the recursion and the nesting.
        return depth < 3 ? QVariant::fromValue(QDBusVariant(argument(in, depth + 1))) : QVariant();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // No bus at all: nothing is sent anywhere while fuzzing.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // Posted events, which the listener's copies travel as, need an application object to exist.
    g_app = new QCoreApplication(*argc, *argv);
    for (const char* name : kNames)
        kx::MessageBus::RegisterMessage(name);
    // The receiver is registered before the listener exists, so every copy has a target.
    kx::MessageBus::AddReceiver(new Receiver);
    g_listener = new kx::BusListener;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Path, interface and member are always the bus's own, so only the arguments vary between
    // inputs.
    QDBusMessage message = QDBusMessage::createSignal(
        QString::fromLatin1(kx::MessageBus::kPath), QString::fromLatin1(kx::MessageBus::kInterface),
        QString::fromLatin1(kx::MessageBus::kMember));
    QList<QVariant> args;
    // Between zero and six arguments, so an empty message is covered too.
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i)
        args << argument(in, 0);
    message.setArguments(args);
    // The listener is called directly, because there is no bus to deliver the signal.
    g_listener->onMessage(message);
    // The copies go to the receiver as posted events; deliver them so the
    // queue does not carry over between inputs.
    QCoreApplication::sendPostedEvents();
    return 0;
}
