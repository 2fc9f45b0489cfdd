// The real tray shell: one QSystemTrayIcon for the icon record, its balloon
// (showMessage), a popup menu at the pointer, and the tray host's comings and
// goings, which reach the tray state machine as TaskbarCreatedMessage.
#pragma once

#include "controls/TrayShell.h"
#include "platform/DesktopNotifier.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

class QMenu;

namespace kx {

class QtTrayShell : public QObject, public TrayShell {
    Q_OBJECT
public:
    // How often the tray host's presence is checked.
    static constexpr int kHostPollMillis = 2000;
    // Side of the icon picture sent with a notification.
    static constexpr int kNotificationIconSize = 48;

    explicit QtTrayShell(QObject* parent = nullptr);
    ~QtTrayShell() override;

    bool supportsTray() const override { return true; }
    bool supportsBalloons() const override;
    bool notifyIcon(Operation operation, const TrayIconData& data) override;
    void trackPopupMenu(const TrayMenu& popup, QObject* owner) override;
    bool hasTrayHost() const override;
    bool showNotification(const TrayIconData& data) override;

    // Whether the icon is added and shown (what a user would find in the tray).
    bool iconShown() const;
    // The menu last shown by trackPopupMenu (tests look at it), null before.
    QMenu* lastMenu() const { return m_menu.get(); }

    // Checks the tray host now (the timer does it every kHostPollMillis).
    void checkHost();

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void apply(const TrayIconData& data);
    void showBalloon(const TrayIconData& data);
    void restorePictureCache();

    QSystemTrayIcon m_icon;
    std::unique_ptr<QMenu> m_menu;
    QTimer m_hostPoll;
    QTimer m_pictureCacheBack;
    int m_pictureCacheKb = -1; // the cache's room while a balloon keeps it off
    DesktopNotifier m_notifier;
    TrayIconData m_data;
    bool m_added = false;
    bool m_stateHidden = false;
    bool m_hostSeen = false;
};

} // namespace kx
