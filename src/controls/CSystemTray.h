// The tray icon's state machine: puts one icon into the notification area through
// a TrayShell, keeps it there when the tray host comes back, shows balloons on it
// and turns clicks on the icon into menu commands for a target object.
// Needs no widgets; the shell decides what the icon looks like.
#pragma once

#include "controls/TrayMenu.h"
#include "controls/TrayShell.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace kx {

class CSystemTray {
public:
    explicit CSystemTray(TrayShell& shell);
    virtual ~CSystemTray();
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;

    // The icon's callback: right button up opens the menu, a left double-click
    // posts the default entry's command to the target. 0 when the identifier is
    // not this icon's, there is no target or the menu cannot be loaded; else 1.
    virtual int HandleTrayCallback(uint32_t iconId, uint32_t mouseMessage);
    // Called with the popup just before it is shown.
    virtual void AdjustTrayMenu(TrayMenu& popup);

    // Non-zero when the icon was added (or, asked for hidden while balloons are
    // unsupported, 1 without adding). `window` null: the icon's own object.
    // Null balloon text: no balloon with the add; empty text still counts as given.
    int CreateTrayIcon(MenuLoader instance, QObject* window, uint32_t callbackMessage,
                       const std::string& tip, uint32_t icon, uint32_t iconId, bool hidden,
                       const std::optional<std::string>& balloonText,
                       const std::optional<std::string>& balloonTitle, uint32_t balloonIconFlags,
                       uint32_t balloonSeconds);
    int SetTrayIconImage(uint32_t icon);
    int RemoveTrayIcon();
    int HideTrayIcon();
    int AddTrayIcon();
    int ShowTrayIcon();
    int ShowTrayBalloon(const std::string& text, const std::optional<std::string>& title,
                        uint32_t iconFlags, uint32_t seconds);
    void SetTrayTarget(QObject* window);
    // The target, else the object the icon reports to.
    QObject* TrayTarget() const;
    int SetDefaultMenuItem(uint32_t item, bool byPosition);

    // The icon window's procedure: the callback message, the tray host coming
    // back (TaskbarCreatedMessage) and work-area changes. Returns the result.
    intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);

    // The tray the shells deliver their callbacks to (the last one constructed).
    static CSystemTray* Instance();

    bool isEnabled() const { return enabled; }
    bool isHidden() const { return hidden; }
    bool isRemoved() const { return removed; }
    bool isAddPending() const { return addPending; }
    bool isBalloonSupported() const { return balloonSupported; }
    uint32_t lastAddFlags() const { return savedFlags; }
    const TrayIconData& record() const { return iconData; }
    // True while the icon is meant to be seen in the tray and the host took it.
    bool isShownInTray() const { return enabled && !removed && !hidden; }

protected:
    TrayShell& m_shell;
    TrayIconData iconData;
    MenuLoader instance = nullptr;
    std::unique_ptr<QObject> iconWindow;
    QObject* targetWindow = nullptr;
    bool enabled = false;
    bool hidden = true;
    bool removed = true;
    bool addPending = false;
    bool balloonSupported = false;
    uint32_t defaultItem = 0;
    bool defaultByPosition = true;
    uint32_t savedFlags = 0;

private:
    void addAgainIfWanted();
    std::optional<TrayMenu> loadFirstPopup() const;
};

// Cuts UTF-8 text so that it fits a field of `field` bytes with its terminator,
// never splitting a character.
std::string FitTrayField(const std::string& text, size_t field);

} // namespace kx
