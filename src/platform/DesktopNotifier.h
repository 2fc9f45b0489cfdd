// Announcements as desktop notifications (org.freedesktop.Notifications on the
// session bus), for desktops without a tray host. Each notification replaces the
// one shown before it, as a balloon replaces the previous balloon.
#pragma once

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <string>

namespace kx {

// An icon picture for the notification: 8-bit RGBA rows, as the "image-data" hint
// carries them. Empty: the icon is named only.
struct NotificationImage {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    QByteArray rgba;
};

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    enum class Urgency : uint8_t { Low = 0, Normal = 1, Critical = 2 };

    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kAppName = "KxManager";
    // The program's icon in the icon theme, and its desktop entry.
    static constexpr const char* kIconName = "org.kxmanager.KxManager";
    static constexpr const char* kDesktopEntry = "org.kxmanager.KxManager";

    // Sends one notification without waiting for the answer; false when there is
    // no session bus. A failure the service answers later is logged.
    bool notify(const std::string& title, const std::string& text, Urgency urgency,
                uint32_t timeoutMs, const NotificationImage& image = {});

    // The id the service gave the last notification (0 before the first answer).
    uint32_t lastId() const { return m_lastId; }

private:
    uint32_t m_lastId = 0;
};

} // namespace kx
