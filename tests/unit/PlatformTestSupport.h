// Helpers of the platform and start-up tests: a private session bus, the Qt
// application object, waiting on the event loop, reading a child's output, and a
// receiver that records the bus messages it gets.
#pragma once

#include "platform/BusMessageEvent.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kxtest {

// A dbus-daemon of our own, so tests never talk to (or disturb) a user's session.
class PrivateBus {
public:
    // Its socket lives in a folder of its own, removed with the daemon: the
    // session configuration's /tmp would keep a socket file of every killed daemon.
    PrivateBus() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kx-bus-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        m_folder = pattern;
        const std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1 "
                                    "--address=unix:dir=" +
                                    m_folder;
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) {
            return;
        }
        char line[512] = {};
        if (std::fgets(line, sizeof line, out) != nullptr) {
            m_address = line;
            while (!m_address.empty() && (m_address.back() == '\n' || m_address.back() == '\r')) {
                m_address.pop_back();
            }
        }
        if (std::fgets(line, sizeof line, out) != nullptr) {
            m_pid = static_cast<pid_t>(std::atol(line));
        }
        pclose(out);
    }
    ~PrivateBus() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // The daemon removes its socket as it ends; removing the folder under it
            // at the same time could stop half-way. It is not our child: poll.
            QDeadlineTimer deadline(5000);
            while (::kill(m_pid, 0) == 0 && !deadline.hasExpired()) {
                QThread::msleep(5);
            }
        }
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return m_pid > 0 && !m_address.empty(); }
    const std::string& address() const { return m_address; }
    // Makes this process (and the children it starts) use the private bus; call
    // before anything opens the session bus.
    void exportAddress() const { setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1); }

private:
    std::string m_folder;
    std::string m_address;
    pid_t m_pid = 0;
};

inline QCoreApplication* app() {
    static int argc = 1;
    static char name[] = "kx_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv);
    }
    return QCoreApplication::instance();
}

// The next line a child prints (without the newline); empty at end or time-out.
inline std::string readLine(QProcess& child, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!child.canReadLine() && !deadline.hasExpired()) {
        if (!child.waitForReadyRead(50) && child.state() == QProcess::NotRunning) {
            break;
        }
    }
    if (!child.canReadLine()) {
        return {};
    }
    return child.readLine().trimmed().toStdString();
}

struct Received {
    int message;
    std::string name;
    quint64 wParam;
    qint64 lParam;
    bool addressed;
};

class Recorder : public QObject {
public:
    std::vector<Received> got;

    bool event(QEvent* e) override {
        if (e->type() == kx::BusMessageEvent::eventType()) {
            auto* m = static_cast<kx::BusMessageEvent*>(e);
            got.push_back({m->message(), m->name(), m->wParam(), m->lParam(), m->addressed()});
            return true;
        }
        return QObject::event(e);
    }
};

} // namespace kxtest
