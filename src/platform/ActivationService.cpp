// The running instance's D-Bus method for second starts (see the header).
#include "platform/ActivationService.h"

#include "platform/MessageBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

#include <chrono>
#include <mutex>
#include <thread>

namespace kx {

namespace {

// Carries a pending reply to the receivers' thread. Posted there with the same
// high priority as the copy just before it, so it is handled right after it.
class ReplyEvent : public QEvent {
public:
    explicit ReplyEvent(QDBusMessage call) : QEvent(eventType()), m_call(std::move(call)) {}
    static QEvent::Type eventType() {
        static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    const QDBusMessage& call() const { return m_call; }

private:
    QDBusMessage m_call;
};

class Replier : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != ReplyEvent::eventType()) {
            return QObject::event(e);
        }
        const QDBusMessage& call = static_cast<ReplyEvent*>(e)->call();
        QDBusConnection::sessionBus().send(call.createReply(QVariant(true)));
        return true;
    }
};

} // namespace

QString ActivationService::ServiceName(const std::string& instanceName) {
    // Bus name elements hold letters, digits, '_' and '-' and must not begin
    // with a digit.
    QString element = QStringLiteral("i_");
    for (char c : instanceName) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        element += plain ? QChar::fromLatin1(c) : QChar::fromLatin1('_');
    }
    return QStringLiteral("org.kxmanager.Instance.") + element;
}

namespace {

// What this process serves: one instance per process (tests start several in
// turn, each taking over). A second start inside the same process is answered
// here, as its call over the bus would wait on its own thread.
struct Served {
    std::mutex mutex;
    ActivationService* service = nullptr;
    std::string instanceName;
    std::string messageName;
};

Served& served() {
    static Served* s = new Served;
    return *s;
}

} // namespace

ActivationService::ActivationService(QObject* replier) : m_replier(replier) {}

bool ActivationService::Serve(const std::string& instanceName, int message) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const std::string name = MessageBus::MessageName(message);
    if (!bus.isConnected() || name.empty()) {
        return false;
    }
    Served& s = served();
    std::lock_guard lock(s.mutex);
    if (s.service == nullptr) {
        // Method calls are handled in the thread of the object they go to: a
        // thread of its own, so that they do not queue up behind the receivers'.
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("kx-activation"));
        auto* service = new ActivationService(new Replier);
        service->moveToThread(thread);
        thread->start();
        if (!bus.registerObject(QString::fromLatin1(kPath), service,
                                QDBusConnection::ExportAllSlots)) {
            thread->quit();
            return false;
        }
        // Service, replier and thread live as long as the process.
        s.service = service;
    } else if (s.instanceName != instanceName) {
        bus.unregisterService(ServiceName(s.instanceName));
    }
    s.instanceName = instanceName;
    s.messageName = name;
    return bus.registerService(ServiceName(instanceName));
}

bool ActivationService::Activate(const QDBusMessage& call) {
    call.setDelayedReply(true);
    std::string messageName;
    {
        std::lock_guard lock(served().mutex);
        messageName = served().messageName;
    }
    MessageBus::DeliverUrgentCopy(messageName, 0, 0);
    QCoreApplication::postEvent(m_replier, new ReplyEvent(call), Qt::HighEventPriority);
    return true;
}

ActivationService::Answer ActivationService::Request(const std::string& instanceName,
                                                     int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return Answer::NoBus;
    }
    std::string ownMessage;
    {
        std::lock_guard lock(served().mutex);
        if (served().service != nullptr && served().instanceName == instanceName)
            ownMessage = served().messageName;
    }
    if (!ownMessage.empty()) {
        MessageBus::DeliverUrgentCopy(ownMessage, 0, 0);
        return Answer::Handled;
    }
    const QString service = ServiceName(instanceName);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int left = timeoutMs - static_cast<int>(clock.elapsed());
        if (left <= 0) {
            return Answer::NoInstance;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(service, QString::fromLatin1(kPath),
                                                           QString::fromLatin1(kInterface),
                                                           QStringLiteral("Activate"));
        const QDBusMessage reply = bus.call(call, QDBus::Block, left);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return Answer::Handled;
        }
        // The first instance holds the lock before it owns the name: ask again
        // while the name is missing, give up on any other error.
        if (reply.errorName() != QDBusError::errorString(QDBusError::ServiceUnknown)) {
            return Answer::NoInstance;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace kx
