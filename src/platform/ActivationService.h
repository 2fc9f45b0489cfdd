// How a second start reaches the running manager: a D-Bus method on the session
// bus instead of a broadcast, so that the activation is never dropped or held
// up behind a flood of other broadcasts, and the second start learns that it
// arrived. The running instance owns the name
// "org.kxmanager.Instance.<lock name>" with the object "/org/kxmanager/Instance",
// interface "org.kxmanager.Instance", method "Activate" (no arguments, returns
// true once every receiver handled the activation message).
#pragma once

#include <QObject>
#include <QString>

#include <string>

class QDBusMessage;

namespace kx {

class ActivationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kxmanager.Instance")

public:
    static constexpr const char* kPath = "/org/kxmanager/Instance";
    static constexpr const char* kInterface = "org.kxmanager.Instance";

    // The bus name of the instance holding the lock `instanceName`.
    static QString ServiceName(const std::string& instanceName);

    // Answers Activate for `instanceName` from a thread of its own: the copy of
    // the registered message `message` goes to every receiver ahead of any
    // queued broadcast copy, and the reply leaves once they handled it.
    // Call from the receivers' thread; a later call moves the service to
    // another instance name. false without a session bus or when the name is
    // taken.
    static bool Serve(const std::string& instanceName, int message);

    enum class Answer {
        Handled,    // the running instance replied
        NoInstance, // nobody owns the name (or the call went unanswered)
        NoBus,      // no session bus
    };
    // Calls the running instance, waiting at most timeoutMs; while the name is
    // not owned yet (the first instance is still starting), asks again.
    static Answer Request(const std::string& instanceName, int timeoutMs);

public Q_SLOTS:
    bool Activate(const QDBusMessage& call);

private:
    explicit ActivationService(QObject* replier);

    QObject* m_replier;
};

} // namespace kx
