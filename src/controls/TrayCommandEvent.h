// A menu command on its way to the tray's target window: posted for the entry a
// user picks in the tray menu and for a double-click on the icon alike.
#pragma once

#include <QEvent>
#include <cstdint>

class QObject;

namespace kx {

class TrayCommandEvent : public QEvent {
public:
    explicit TrayCommandEvent(uint32_t command) : QEvent(eventType()), m_command(command) {}

    uint32_t command() const { return m_command; }

    static QEvent::Type eventType();
    // Posts the command to `target`; nothing when target is null.
    static void post(QObject* target, uint32_t command);

private:
    uint32_t m_command;
};

} // namespace kx
