// Looking for the tray host and the notification service of the desktop.
#include "platform/DesktopServices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QLoggingCategory>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace kx {

namespace {

Q_LOGGING_CATEGORY(lcDesktop, "kx.platform.desktop")

constexpr const char* kWatcherService = DesktopServices::kWatcherName;
constexpr const char* kNotificationService = DesktopServices::kNotificationName;
// Bounds the blocking `GetServerInformation` call made in `Probe`.
constexpr int kServerInfoTimeoutMs = 2000;

// True only for a name currently owned on the session bus; false when there is no bus or the query
// fails.
bool serviceRegistered(const char* name) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    QDBusReply<bool> reply = bus.interface()->isServiceRegistered(QString::fromLatin1(name));
    if (!reply.isValid()) {
        qCWarning(lcDesktop) << "cannot ask the session bus for" << name << ":"
                             << reply.error().message();
        return false;
    }
    return reply.value();
}

// Asks the bus daemon which services it can start on demand, so an installed notification service
// that is not yet running still counts.
bool serviceActivatable(const char* name) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
    QDBusReply<QStringList> reply = bus.call(call);
    if (!reply.isValid()) {
        qCWarning(lcDesktop) << "cannot list the activatable services:" << reply.error().message();
        return false;
    }
    return reply.value().contains(QString::fromLatin1(name));
}

} // namespace

bool DesktopServices::HasStatusNotifierWatcher() {
    return serviceRegistered(kWatcherService);
}

// An XEmbed tray exists when some client owns the selection `_NET_SYSTEM_TRAY_S` followed by the
// default screen number; screen 0 gives `_NET_SYSTEM_TRAY_S0`.
bool DesktopServices::HasXEmbedTray(std::string* selection) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    int screen = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(display, &screen), xcb_disconnect);
    if (xcb_connection_has_error(connection.get())) {
        qCWarning(lcDesktop) << "cannot connect to the X display" << display;
        return false;
    }
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection.get(),
        xcb_intern_atom(connection.get(), 1, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selectionAtom = atom->atom;
    // XCB replies are allocated with malloc and released with `free`.
    free(atom);
    if (selectionAtom == XCB_ATOM_NONE)
        return false; // nobody ever named the selection, so nobody owns it
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection.get(), xcb_get_selection_owner(connection.get(), selectionAtom), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    free(owner);
    if (owned && selection)
        *selection = name;
    return owned;
}

bool DesktopServices::HasNotificationService() {
    // Running now, or startable by the bus on the first call.
    return serviceRegistered(kNotificationService) || serviceActivatable(kNotificationService);
}

DesktopServices DesktopServices::Probe() {
    DesktopServices found;
    found.sessionBus = QDBusConnection::sessionBus().isConnected();
    std::string selection;
    // A StatusNotifierWatcher is preferred; the XEmbed tray is tried only without one, and
    // `trayHost` stays empty when neither exists.
    if (HasStatusNotifierWatcher())
        found.trayHost = kWatcherService;
    else if (HasXEmbedTray(&selection))
        found.trayHost = "X11 " + selection;

    found.notifications = HasNotificationService();
    if (found.notifications) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(kNotificationService),
            QStringLiteral("/org/freedesktop/Notifications"),
            QString::fromLatin1(kNotificationService), QStringLiteral("GetServerInformation"));
        // Blocks for up to 2 s. The reply's first and third values (name and version) form
        // `notificationServer`.
        QDBusMessage reply =
            QDBusConnection::sessionBus().call(call, QDBus::Block, kServerInfoTimeoutMs);
        const QList<QVariant> args = reply.arguments();
        if (reply.type() == QDBusMessage::ReplyMessage && args.size() >= 3) {
            found.notificationServer =
                (args[0].toString() + QLatin1Char(' ') + args[2].toString()).toStdString();
        } else {
            // It is there but does not answer: announcements would be lost.
            qCWarning(lcDesktop) << "the notification service does not answer:"
                                 << reply.errorMessage();
            found.notifications = false;
        }
    }
    return found;
}

} // namespace kx
