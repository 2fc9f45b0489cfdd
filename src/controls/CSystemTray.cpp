// Tray icon state machine.
#include "controls/CSystemTray.h"

#include "controls/TrayCommandEvent.h"
#include "text/TextLookup.h"

#include <QObject>

namespace kx {

namespace {
// Set by each constructor; a destructor clears it only while it still points to that tray.
CSystemTray* g_trayInstance = nullptr;
} // namespace

std::string FitTrayField(const std::string& text, size_t field) {
    // One byte of the field stays free for the terminator the shell expects.
    return field == 0 ? std::string() : TruncateUtf8(text, field - 1);
}

CSystemTray::CSystemTray(TrayShell& shell) : m_shell(shell) {
    g_trayInstance = this;
}

CSystemTray::~CSystemTray() {
    RemoveTrayIcon();
    if (g_trayInstance == this)
        g_trayInstance = nullptr;
}

CSystemTray* CSystemTray::Instance() {
    return g_trayInstance;
}

int CSystemTray::CreateTrayIcon(MenuLoader instanceLoader, QObject* window,
                                uint32_t callbackMessage, const std::string& tip, uint32_t icon,
                                uint32_t iconId, bool hideIcon,
                                const std::optional<std::string>& balloonText,
                                const std::optional<std::string>& balloonTitle,
                                uint32_t balloonIconFlags, uint32_t balloonSeconds) {
    // Without tray support the tray stays disabled. Remove, hide, add, image changes, re-adds and
    // callbacks then never reach the shell.
    if (!m_shell.supportsTray()) {
        enabled = false;
        return 0;
    }
    enabled = true;
    instance = instanceLoader;
    balloonSupported = m_shell.supportsBalloons();
    // The icon object is created on the first call and reused by later calls.
    if (!iconWindow)
        iconWindow = std::make_unique<QObject>();
    iconWindow->setObjectName(QStringLiteral("trayIconWindow"));

    // The record is reset so that no balloon or state field from an earlier call is carried over.
    iconData = TrayIconData{};
    iconData.window = window ? window : iconWindow.get();
    iconData.iconId = iconId;
    iconData.icon = icon;
    iconData.callbackMessage = callbackMessage;
    iconData.flags = kTrayFlagMessage | kTrayFlagIcon | kTrayFlagTip;
    iconData.tip = FitTrayField(tip, kTrayTipField);

    // A balloon goes with the add only when the shell supports balloons and text is given; empty
    // text counts as given.
    const bool withBalloon = balloonSupported && balloonText.has_value();
    if (withBalloon) {
        iconData.flags |= kTrayFlagInfo;
        iconData.balloonText = FitTrayField(*balloonText, kTrayBalloonTextField);
        iconData.balloonTitle =
            balloonTitle ? FitTrayField(*balloonTitle, kTrayBalloonTitleField) : std::string();
        // Seconds become milliseconds: 10 becomes 10000.
        iconData.balloonTimeoutMs = balloonSeconds * 1000;
        iconData.balloonIconFlags = balloonIconFlags;
    }

    targetWindow = iconData.window;
    hidden = hideIcon;
    // A hidden icon with balloon support is still added, but its record carries only the hidden
    // state, replacing the message, icon, tip and info flags.
    if (balloonSupported && hideIcon) {
        iconData.flags = kTrayFlagState;
        iconData.state = kTrayStateHidden;
        iconData.stateMask = kTrayStateHidden;
    }
    // These flags are used again when addAgainIfWanted re-adds the icon after the tray host
    // returns.
    savedFlags = iconData.flags;

    int result = 1;
    // Hidden without balloon support means no add at all: the result stays 1 and removed keeps its
    // value, which is true on a fresh tray.
    if (!(hideIcon && !balloonSupported)) {
        const bool ok = m_shell.notifyIcon(TrayShell::Add, iconData);
        result = ok ? 1 : 0;
        // `hidden` keeps saying what the caller wants: an icon added in the hidden
        // state is not visible, and a refused add of a visible icon stays wanted,
        // so the tray host coming up later adds it.
        removed = !ok;
        addPending = !ok;
    }
    // The balloon text is cleared after the add so that a later modify or re-add does not show it
    // again.
    if (withBalloon)
        iconData.balloonText.clear();
    return result;
}

int CSystemTray::RemoveTrayIcon() {
    // Clearing addPending first means a waiting add is not replayed when the tray host comes back.
    addPending = false;
    if (enabled && !removed) {
        iconData.flags = 0;
        if (m_shell.notifyIcon(TrayShell::Delete, iconData)) {
            hidden = true;
            removed = true;
        }
    }
    // The result reports the state, not the call: it is 1 whenever the icon is out, even if it was
    // never added.
    return removed ? 1 : 0;
}

int CSystemTray::HideTrayIcon() {
    // Hiding means taking the icon out of the tray; the result is 1 in every case.
    if (enabled && !hidden) {
        if (!removed)
            RemoveTrayIcon();
        else
            addPending = false; // an add still waiting for the tray host is called off
        hidden = true;
    }
    return 1;
}

int CSystemTray::AddTrayIcon() {
    // Any present icon, including one added in the hidden state, is deleted first so that the add
    // below does not register it twice.
    if (!removed)
        RemoveTrayIcon();
    if (enabled) {
        // The visible flags are restored, replacing the zero flags from the delete or the
        // state-only flags of a hidden add. The icon and tip kept in the record are used again.
        iconData.flags = kTrayFlagMessage | kTrayFlagIcon | kTrayFlagTip;
        if (m_shell.notifyIcon(TrayShell::Add, iconData)) {
            hidden = false;
            removed = false;
        } else {
            // A refused add leaves removed true and marks the add as waiting for the tray host.
            addPending = true;
        }
    }
    return removed ? 0 : 1;
}

int CSystemTray::ShowTrayIcon() {
    if (removed) {
        // Showing is wanted even when the add waits for the tray host.
        hidden = false;
        return AddTrayIcon();
    }
    // An icon still registered but hidden is deleted and added again with visible flags; this
    // branch returns 0 whatever the add does.
    if (hidden) {
        AddTrayIcon();
        hidden = false;
        return 0;
    }
    return 1;
}

int CSystemTray::SetTrayIconImage(uint32_t icon) {
    if (!enabled)
        return 0;
    // Only the icon flag is set, so a modify changes the image alone. While hidden, the new image
    // is only stored and goes with the next add.
    iconData.flags = kTrayFlagIcon;
    iconData.icon = icon;
    if (hidden)
        return 1;
    return m_shell.notifyIcon(TrayShell::Modify, iconData) ? 1 : 0;
}

int CSystemTray::ShowTrayBalloon(const std::string& text, const std::optional<std::string>& title,
                                 uint32_t iconFlags, uint32_t seconds) {
    // Without a tray host no balloon can appear: the desktop's notification
    // service shows the same text instead.
    const bool asNotification = enabled && !m_shell.hasTrayHost();
    // Returns 0 when balloons are unsupported and a tray host is present, or when the tray is
    // disabled.
    if (!balloonSupported && !asNotification)
        return 0;
    iconData.flags = kTrayFlagInfo;
    iconData.balloonText = FitTrayField(text, kTrayBalloonTextField);
    iconData.balloonTitle = title ? FitTrayField(*title, kTrayBalloonTitleField) : std::string();
    iconData.balloonIconFlags = iconFlags;
    iconData.balloonTimeoutMs = seconds * 1000;
    const bool ok = asNotification ? m_shell.showNotification(iconData)
                                   : m_shell.notifyIcon(TrayShell::Modify, iconData);
    // The text is cleared again so that no later modify or re-add repeats the balloon.
    iconData.balloonText.clear();
    return ok ? 1 : 0;
}

void CSystemTray::SetTrayTarget(QObject* window) {
    targetWindow = window;
}

QObject* CSystemTray::TrayTarget() const {
    return targetWindow ? targetWindow : iconData.window;
}

std::optional<TrayMenu> CSystemTray::loadFirstPopup() const {
    if (!instance)
        return std::nullopt;
    // The loader given to CreateTrayIcon is called with the icon identifier; only the first popup
    // of the menu it returns is used.
    std::optional<MenuResource> menu = instance(iconData.iconId);
    if (!menu || menu->empty())
        return std::nullopt;
    return menu->front();
}

int CSystemTray::SetDefaultMenuItem(uint32_t item, bool byPosition) {
    // An unchanged item returns 1 without loading the menu. Otherwise the new item is stored
    // first, so later callbacks use it even when this load fails and 0 is returned.
    if (defaultItem == item && defaultByPosition == byPosition)
        return 1;
    defaultItem = item;
    defaultByPosition = byPosition;
    std::optional<TrayMenu> popup = loadFirstPopup();
    if (!popup)
        return 0;
    popup->setDefaultItem(item, byPosition);
    return 1;
}

void CSystemTray::AdjustTrayMenu(TrayMenu&) {}

int CSystemTray::HandleTrayCallback(uint32_t iconId, uint32_t mouseMessage) {
    if (iconId != iconData.iconId)
        return 0;
    QObject* target = TrayTarget();
    if (!target)
        return 0;
    // Only the low 16 bits of the mouse message pick the case. Other mouse messages do nothing and
    // still return 1.
    switch (mouseMessage & 0xFFFF) {
    case kTrayMouseRightUp: {
        std::optional<TrayMenu> popup = loadFirstPopup();
        if (!popup)
            return 0;
        // The default item is set on each popup loaded here, because the popup is loaded fresh for
        // every right click.
        popup->setDefaultItem(defaultItem, defaultByPosition);
        AdjustTrayMenu(*popup);
        m_shell.trackPopupMenu(*popup, target);
        break;
    }
    case kTrayMouseLeftDoubleClick: {
        uint32_t command = defaultItem;
        // By position, defaultItem is an index into the popup, and commandAt turns it into the
        // command identifier that gets posted.
        if (defaultByPosition) {
            std::optional<TrayMenu> popup = loadFirstPopup();
            if (!popup)
                return 0;
            std::optional<uint32_t> id = popup->commandAt(defaultItem);
            if (!id)
                return 0;
            command = *id;
        }
        TrayCommandEvent::post(target, command);
        break;
    }
    default:
        break;
    }
    return 1;
}

void CSystemTray::addAgainIfWanted() {
    // Wanted in the tray: either an add is still pending or the icon was there
    // when the host went away. An icon taken out on purpose stays out.
    if (!enabled || hidden || (removed && !addPending))
        return;
    // The re-add works on a copy, so the live record keeps its flags. The flags saved by
    // CreateTrayIcon are used, with no balloon text.
    TrayIconData data = iconData;
    data.flags = savedFlags;
    data.balloonText.clear();
    const bool ok = m_shell.notifyIcon(TrayShell::Add, data);
    // A refused re-add keeps the icon waiting for the next host-back or work-area message.
    addPending = !ok;
    removed = !ok;
}

intptr_t CSystemTray::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == TaskbarCreatedMessage) {
        addAgainIfWanted();
        return 0;
    }
    // A work-area change triggers the same re-add as the tray host coming back.
    if (message == kTraySettingChangeMessage && wParam == kTrayWorkAreaChanged) {
        addAgainIfWanted();
        return 0;
    }
    // The callback message counts only once the tray is enabled: wParam carries the icon
    // identifier and lParam the mouse message.
    if (enabled && message == iconData.callbackMessage)
        return HandleTrayCallback(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
    return 0;
}

} // namespace kx
