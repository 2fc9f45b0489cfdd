// Registered messages, posting and broadcasts between instances (see the header
// for the D-Bus form of a broadcast).
#include "platform/MessageBus.h"

#include "platform/BusListener.h"
#include "platform/BusLog.h"
#include "platform/BusMessageEvent.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <QString>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace kx {

namespace {

struct BusState {
    std::mutex mutex;
    std::map<std::string, int> ids;
    std::vector<std::string> names; // index = id - kFirstId
    std::vector<QPointer<QObject>> receivers;
    BusListener* listener = nullptr;
    bool onSessionBus = false;
};

BusState& state() {
    // Never destroyed: receivers and the listener may still be touched while
    // static objects of other files are torn down.
    static BusState* s = new BusState;
    return *s;
}

std::atomic<int> g_queuedCopies{0};

QDBusMessage broadcastSignal(const std::string& name, quint64 wParam, qint64 lParam) {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(MessageBus::kPath),
                                                     QString::fromLatin1(MessageBus::kInterface),
                                                     QString::fromLatin1(MessageBus::kMember));
    signal << QString::fromStdString(name) << QVariant::fromValue<qulonglong>(wParam)
           << QVariant::fromValue<qlonglong>(lParam);
    return signal;
}

} // namespace

int MessageBus::RegisterMessage(const std::string& name) {
    if (name.empty()) {
        return 0;
    }
    BusState& s = state();
    std::lock_guard lock(s.mutex);
    auto found = s.ids.find(name);
    if (found != s.ids.end()) {
        return found->second;
    }
    const int id = kFirstId + static_cast<int>(s.names.size());
    if (id > kLastId) {
        return 0;
    }
    s.ids.emplace(name, id);
    s.names.push_back(name);
    return id;
}

std::string MessageBus::MessageName(int message) {
    BusState& s = state();
    std::lock_guard lock(s.mutex);
    const long index = static_cast<long>(message) - kFirstId;
    if (index < 0 || index >= static_cast<long>(s.names.size())) {
        return {};
    }
    return s.names[static_cast<size_t>(index)];
}

bool MessageBus::Post(QObject* target, int message, quint64 wParam, qint64 lParam) {
    if (target == nullptr) {
        return false;
    }
    QCoreApplication::postEvent(
        target, new BusMessageEvent(message, MessageName(message), wParam, lParam, true));
    return true;
}

void MessageBus::Broadcast(int message, quint64 wParam, qint64 lParam) {
    const std::string name = MessageName(message);
    if (name.empty()) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.send(broadcastSignal(name, wParam, lParam))) {
        // This process receives its own copy back from the bus, in order with
        // the copies from other senders.
        BusState& s = state();
        std::lock_guard lock(s.mutex);
        if (s.onSessionBus || s.receivers.empty()) {
            return;
        }
    }
    DeliverCopy(name, wParam, lParam);
}

bool MessageBus::Flush(int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    // Outgoing messages leave in order, so the reply to this call means that
    // everything sent before it has reached the bus.
    QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    return bus.call(ping, QDBus::Block, timeoutMs).type() == QDBusMessage::ReplyMessage;
}

void MessageBus::AddReceiver(QObject* receiver) {
    if (receiver == nullptr) {
        return;
    }
    BusState& s = state();
    bool connectNow = false;
    {
        std::lock_guard lock(s.mutex);
        for (const QPointer<QObject>& known : s.receivers) {
            if (known == receiver) {
                return;
            }
        }
        s.receivers.emplace_back(receiver);
        if (s.listener == nullptr) {
            s.listener = new BusListener;
            connectNow = true;
        }
    }
    if (connectNow) {
        const bool connected = s.listener->connectToBus();
        if (connected) {
            // The subscription is in place on the bus once this round trip returns,
            // so a broadcast sent after AddReceiver is never missed.
            Flush();
        }
        if (!connected)
            qCWarning(lcBus, "no session bus: broadcasts stay inside this process");
        std::lock_guard lock(s.mutex);
        s.onSessionBus = connected;
    }
}

void MessageBus::RemoveReceiver(QObject* receiver) {
    BusState& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.receivers, [receiver](const QPointer<QObject>& known) {
        return known.isNull() || known == receiver;
    });
}

bool MessageBus::SessionBusAvailable() {
    return QDBusConnection::sessionBus().isConnected();
}

namespace {

bool deliver(const std::string& name, quint64 wParam, qint64 lParam, bool urgent) {
    BusState& s = state();
    int message = 0;
    std::vector<QPointer<QObject>> targets;
    {
        std::lock_guard lock(s.mutex);
        auto found = s.ids.find(name);
        if (found == s.ids.end()) {
            return false;
        }
        message = found->second;
        std::erase_if(s.receivers, [](const QPointer<QObject>& known) { return known.isNull(); });
        targets = s.receivers;
    }
    // Logged outside the lock: a log that cannot be written at once must not hold
    // up the other threads that deliver.
    qCInfo(lcBus, "message name=%s w=%llu l=%lld", name.c_str(),
           static_cast<unsigned long long>(wParam), static_cast<long long>(lParam));
    for (const QPointer<QObject>& target : targets) {
        if (!urgent && g_queuedCopies.load() >= MessageBus::kMaxQueuedCopies) {
            break;
        }
        if (QObject* object = target.data()) {
            QCoreApplication::postEvent(object,
                                        new BusMessageEvent(message, name, wParam, lParam, false),
                                        urgent ? Qt::HighEventPriority : Qt::NormalEventPriority);
        }
    }
    return true;
}

} // namespace

bool MessageBus::DeliverCopy(const std::string& name, quint64 wParam, qint64 lParam) {
    return deliver(name, wParam, lParam, false);
}

bool MessageBus::DeliverUrgentCopy(const std::string& name, quint64 wParam, qint64 lParam) {
    return deliver(name, wParam, lParam, true);
}

void MessageBus::noteCopyQueued() {
    ++g_queuedCopies;
}

void MessageBus::noteCopyDone() {
    --g_queuedCopies;
}

} // namespace kx
