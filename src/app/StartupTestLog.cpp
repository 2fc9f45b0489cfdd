// Test log of start-up and received bus messages (see the header).
#include "app/StartupTestLog.h"

#include "platform/BusMessageEvent.h"
#include "platform/MessageBus.h"

#include <cstdio>
#include <cstdlib>

namespace kx {

std::unique_ptr<StartupTestLog> StartupTestLog::fromEnvironment(const char* variable) {
    const char* path = std::getenv(variable);
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    return std::make_unique<StartupTestLog>(path);
}

StartupTestLog::StartupTestLog(std::string path) : m_path(std::move(path)) {
    MessageBus::AddReceiver(this);
}

StartupTestLog::~StartupTestLog() {
    MessageBus::RemoveReceiver(this);
}

void StartupTestLog::write(const std::string& line) const {
    // Opened per line so that a reader sees each line as soon as it is written,
    // also when the process is killed afterwards.
    if (FILE* file = std::fopen(m_path.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

bool StartupTestLog::event(QEvent* e) {
    if (e->type() != BusMessageEvent::eventType()) {
        return QObject::event(e);
    }
    const auto* message = static_cast<const BusMessageEvent*>(e);
    write("message name=" + message->name() + " w=" + std::to_string(message->wParam()) + " l=" +
          std::to_string(message->lParam()) + " addressed=" + (message->addressed() ? "1" : "0"));
    return true;
}

} // namespace kx
