// A second process for the platform tests: holds an instance lock, listens to or
// sends broadcasts, or reads the companion version through the loader's search,
// and reports on stdout, one line per event.
//
//   kx_platform_peer lock NAME           -> "acquired" | "held" | "failed", then
//                                           holds the lock until killed
//   kx_platform_peer listen NAME...      -> "ready", then "NAME W L ADDRESSED" per copy
//   kx_platform_peer broadcast NAME W L  -> sends one broadcast and exits
//   kx_platform_peer flood NAME COUNT    -> sends COUNT broadcasts (W = 0..COUNT-1)
//   kx_platform_peer selfcast NAME       -> listens, broadcasts NAME 7 8 once, prints
//                                           what arrives during one second, exits
//   kx_platform_peer version             -> the companion library's version
#include "platform/BusMessageEvent.h"
#include "platform/CompanionVersion.h"
#include "platform/InstanceLock.h"
#include "platform/MessageBus.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

class Printer : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == kx::BusMessageEvent::eventType()) {
            auto* m = static_cast<kx::BusMessageEvent*>(e);
            std::printf("%s %llu %lld %d\n", m->name().c_str(),
                        static_cast<unsigned long long>(m->wParam()),
                        static_cast<long long>(m->lParam()), m->addressed() ? 1 : 0);
            std::fflush(stdout);
            return true;
        }
        return QObject::event(e);
    }
};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const std::string mode = args.size() > 1 ? args.at(1).toStdString() : std::string();

    if (mode == "lock" && args.size() == 3) {
        switch (kx::InstanceLock::Acquire(args.at(2).toStdString())) {
        case kx::InstanceLock::Result::Acquired:
            say("acquired");
            for (;;) {
                pause();
            }
        case kx::InstanceLock::Result::HeldElsewhere:
            say("held");
            return 0;
        case kx::InstanceLock::Result::Failed:
            say("failed");
            return 1;
        }
    }
    if (mode == "listen" && args.size() >= 3) {
        for (int i = 2; i < args.size(); ++i) {
            kx::MessageBus::RegisterMessage(args.at(i).toStdString());
        }
        Printer printer;
        kx::MessageBus::AddReceiver(&printer);
        say(kx::MessageBus::SessionBusAvailable() ? "ready" : "ready-without-bus");
        return app.exec();
    }
    if (mode == "broadcast" && args.size() == 5) {
        const int id = kx::MessageBus::RegisterMessage(args.at(2).toStdString());
        kx::MessageBus::Broadcast(id, args.at(3).toULongLong(), args.at(4).toLongLong());
        return kx::MessageBus::Flush() ? 0 : 1;
    }
    if (mode == "flood" && args.size() == 4) {
        const int id = kx::MessageBus::RegisterMessage(args.at(2).toStdString());
        const quint64 count = args.at(3).toULongLong();
        for (quint64 i = 0; i < count; ++i) {
            kx::MessageBus::Broadcast(id, i, 0);
        }
        return kx::MessageBus::Flush(30000) ? 0 : 1;
    }
    if (mode == "selfcast" && args.size() == 3) {
        const int id = kx::MessageBus::RegisterMessage(args.at(2).toStdString());
        Printer printer;
        kx::MessageBus::AddReceiver(&printer);
        kx::MessageBus::Broadcast(id, 7, 8);
        QTimer::singleShot(1000, &app, &QCoreApplication::quit);
        return app.exec();
    }
    if (mode == "version") {
        say(kx::CompanionVersion::Read().c_str());
        return 0;
    }
    say("usage: lock NAME | listen NAME... | broadcast NAME W L | flood NAME COUNT | "
        "selfcast NAME | version");
    return 2;
}
