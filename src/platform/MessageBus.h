// Registered messages between windows and between running instances of the
// manager: a name registers to a process-wide id, posting delivers a
// BusMessageEvent to one object, and a broadcast reaches every registered
// receiver of every running instance (this one included) as a copy that is not
// addressed to it.
//
// Broadcasts travel as a D-Bus signal on the session bus:
//   path "/org/kxmanager/MessageBus", interface "org.kxmanager.MessageBus",
//   member "Message", arguments (string name, uint64 wParam, int64 lParam).
// Another program sends one with, for example (one line):
//   dbus-send --session --type=signal /org/kxmanager/MessageBus
//   org.kxmanager.MessageBus.Message
//   string:0E3C969D-2579-4797-A880-66655328835D_20203 uint32:4 int64:0
// Any integer type is accepted for wParam and lParam, and missing trailing
// parameters count as 0. Signals whose name is not registered in a process, or
// whose arguments are not a name and integers, are ignored there.
// Without a session bus a broadcast reaches this process only.
#pragma once

#include <QtGlobal>

#include <string>

class QObject;

namespace kx {

class MessageBus {
public:
    // D-Bus coordinates of a broadcast.
    static constexpr const char* kPath = "/org/kxmanager/MessageBus";
    static constexpr const char* kInterface = "org.kxmanager.MessageBus";
    static constexpr const char* kMember = "Message";
    // Registered ids live in the range of registered window messages.
    static constexpr int kFirstId = 0xC000;
    static constexpr int kLastId = 0xFFFF;
    // Copies of broadcasts waiting for their receivers beyond this number are
    // dropped, so that a flood from another program cannot exhaust memory.
    static constexpr int kMaxQueuedCopies = 4096;

    // The same name always yields the same id within the process; 0 for an empty
    // name or when the id range is used up.
    static int RegisterMessage(const std::string& name);
    // The name registered under `message`; empty when none is.
    static std::string MessageName(int message);

    // Thread-safe: queues a BusMessageEvent (addressed) for `target`.
    static bool Post(QObject* target, int message, quint64 wParam, qint64 lParam);

    // Sends a copy to every receiver of every running instance. Messages that
    // were never registered have no name to travel under and are not sent.
    static void Broadcast(int message, quint64 wParam, qint64 lParam);

    // Waits (at most timeoutMs) until every broadcast sent so far has left the
    // process; a process that broadcasts and then ends calls this first.
    static bool Flush(int timeoutMs = 2000);

    // Receivers of broadcast copies (top-level windows). The first one connects
    // the process to the session bus from the calling thread, which must run an
    // event loop. Receivers that are destroyed drop out by themselves.
    static void AddReceiver(QObject* receiver);
    static void RemoveReceiver(QObject* receiver);

    // Whether broadcasts travel over the session bus (else they stay local).
    static bool SessionBusAvailable();

    // Hands a broadcast copy received under `name` to every receiver; unknown
    // names are ignored. Returns whether the name was registered.
    static bool DeliverCopy(const std::string& name, quint64 wParam, qint64 lParam);

    // The same ahead of every copy already queued and beyond the cap on queued
    // copies: for the activation of a second start, which a flood of other
    // broadcasts must neither delay nor drop.
    static bool DeliverUrgentCopy(const std::string& name, quint64 wParam, qint64 lParam);

    // Book-keeping of queued broadcast copies (BusMessageEvent).
    static void noteCopyQueued();
    static void noteCopyDone();
};

} // namespace kx
