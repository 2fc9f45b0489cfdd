// What the desktop offers the manager for its announcements: a tray host that
// docks icons (a StatusNotifierItem watcher on the session bus, or an XEmbed
// system tray on X11) and a notification service (org.freedesktop.Notifications).
// Asks the session bus and the X server directly, so it needs no GUI objects.
#pragma once

#include <string>

namespace kx {

struct DesktopServices {
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kNotificationName = "org.freedesktop.Notifications";

    bool sessionBus = false;
    // How the tray host was found, empty when there is none.
    std::string trayHost;
    // The notification service: whether one answers (or can be started by the
    // bus), and its name and version when it told them.
    bool notifications = false;
    std::string notificationServer;

    // Looks at the desktop of this process ($DISPLAY and the session bus).
    static DesktopServices Probe();

    // The StatusNotifierItem watcher on the session bus.
    static bool HasStatusNotifierWatcher();
    // The owner of the X11 system tray selection _NET_SYSTEM_TRAY_S<screen> of
    // $DISPLAY; false without a display.
    static bool HasXEmbedTray(std::string* selection = nullptr);
    // org.freedesktop.Notifications registered or activatable on the session bus.
    static bool HasNotificationService();
};

} // namespace kx
