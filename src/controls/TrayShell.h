// The notification-area shell the tray state machine talks to: the record of one
// tray icon and the three operations on it (add, modify, delete), plus the popup
// menu. The real shell sits on QSystemTrayIcon; tests use a fake one that can
// refuse adds, vanish and come back.
#pragma once

#include <cstdint>
#include <string>

class QObject;

namespace kx {

class TrayMenu;

// Flags of TrayIconData::flags: which fields an operation carries.
inline constexpr uint32_t kTrayFlagMessage = 0x01;
inline constexpr uint32_t kTrayFlagIcon = 0x02;
inline constexpr uint32_t kTrayFlagTip = 0x04;
inline constexpr uint32_t kTrayFlagState = 0x08;
inline constexpr uint32_t kTrayFlagInfo = 0x10;

// State bit of TrayIconData::state / stateMask.
inline constexpr uint32_t kTrayStateHidden = 0x01;

// Balloon icon flags.
inline constexpr uint32_t kTrayBalloonNone = 0;
inline constexpr uint32_t kTrayBalloonInfo = 1;
inline constexpr uint32_t kTrayBalloonWarning = 2;
inline constexpr uint32_t kTrayBalloonError = 3;

// Mouse messages the shell hands to the icon's callback.
inline constexpr uint32_t kTrayMouseLeftUp = 0x0202;
inline constexpr uint32_t kTrayMouseLeftDoubleClick = 0x0203;
inline constexpr uint32_t kTrayMouseRightUp = 0x0205;

// Messages of the tray's own window procedure besides the callback message.
inline constexpr uint32_t kTraySettingChangeMessage = 0x001A;
inline constexpr uint32_t kTrayWorkAreaChanged = 47;
// The tray host came (back): icons that should be in the tray are added again.
inline constexpr uint32_t TaskbarCreatedMessage = 0xC0F1;

// Field limits of the record, terminator included: texts are cut so that they
// keep one byte free (tip 127, balloon text 255, balloon title 63 bytes).
inline constexpr size_t kTrayTipField = 128;
inline constexpr size_t kTrayBalloonTextField = 256;
inline constexpr size_t kTrayBalloonTitleField = 64;

struct TrayIconData {
    QObject* window = nullptr; // where the icon's callback goes
    uint32_t iconId = 0;
    uint32_t flags = 0;
    uint32_t callbackMessage = 0;
    uint32_t icon = 0; // icon resource id (174 = token)
    std::string tip;
    uint32_t state = 0;
    uint32_t stateMask = 0;
    std::string balloonText;
    uint32_t balloonTimeoutMs = 0;
    std::string balloonTitle;
    uint32_t balloonIconFlags = 0;
};

class TrayShell {
public:
    enum Operation { Add = 0, Modify = 1, Delete = 2 };

    virtual ~TrayShell() = default;

    // Whether this desktop can hold tray icons at all; when false the tray
    // state machine stays switched off for good.
    virtual bool supportsTray() const = 0;
    // Whether balloon messages can be shown.
    virtual bool supportsBalloons() const = 0;
    // One add/modify/delete; true when the shell accepted it.
    virtual bool notifyIcon(Operation operation, const TrayIconData& data) = 0;
    // Shows the popup at the pointer; the chosen entry's command is posted to
    // `owner` as a TrayCommandEvent.
    virtual void trackPopupMenu(const TrayMenu& popup, QObject* owner) = 0;

    // Whether a tray host holds icons right now. Without one, balloons go to
    // showNotification instead.
    virtual bool hasTrayHost() const { return true; }
    // The balloon of `data` (text, title, icon flags, time-out, the icon) as a
    // desktop notification; true when it went out.
    virtual bool showNotification(const TrayIconData& data) {
        (void)data;
        return false;
    }
};

} // namespace kx
