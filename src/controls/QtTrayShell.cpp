// QSystemTrayIcon behind the tray state machine.
#include "controls/QtTrayShell.h"

#include "controls/CSystemTray.h"
#include "controls/ProgramIcon.h"
#include "controls/TrayCommandEvent.h"
#include "controls/TrayLog.h"
#include "controls/TrayMenu.h"

#include <QAction>
#include <QCursor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmapCache>

#include <algorithm>
#include <cstdint>

namespace kx {

namespace {

// Mouse messages the tray's callback tells apart, by the reason Qt gives.
uint32_t MouseMessageFor(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Context:
        return kTrayMouseRightUp;
    case QSystemTrayIcon::DoubleClick:
        return kTrayMouseLeftDoubleClick;
    case QSystemTrayIcon::Trigger:
        return kTrayMouseLeftUp;
    case QSystemTrayIcon::MiddleClick:
        return 0x0208;
    default:
        return 0;
    }
}

QSystemTrayIcon::MessageIcon BalloonIcon(uint32_t flags) {
    switch (flags & 0x0F) {
    case kTrayBalloonInfo:
        return QSystemTrayIcon::Information;
    case kTrayBalloonWarning:
        return QSystemTrayIcon::Warning;
    case kTrayBalloonError:
        return QSystemTrayIcon::Critical;
    default:
        return QSystemTrayIcon::NoIcon;
    }
}

// How long the picture cache stays off after a balloon's time is up, and the
// time assumed for a balloon that stays until it is clicked.
constexpr int64_t kPictureCacheBackMillis = 1000;
constexpr int64_t kBalloonUntilClickedMillis = 10000;
constexpr int64_t kLongestBalloonMillis = 600000;

} // namespace

QtTrayShell::QtTrayShell(QObject* parent) : QObject(parent) {
    m_icon.setObjectName(QStringLiteral("trayIcon"));
    connect(&m_icon, &QSystemTrayIcon::activated, this, &QtTrayShell::onActivated);
    m_hostSeen = QSystemTrayIcon::isSystemTrayAvailable();
    m_hostPoll.setInterval(kHostPollMillis);
    connect(&m_hostPoll, &QTimer::timeout, this, &QtTrayShell::checkHost);
    m_hostPoll.start();
    m_pictureCacheBack.setSingleShot(true);
    connect(&m_pictureCacheBack, &QTimer::timeout, this, &QtTrayShell::restorePictureCache);
}

QtTrayShell::~QtTrayShell() {
    m_icon.hide();
    restorePictureCache();
}

// Qt draws every balloon as a new widget with a palette and icons of its own,
// so what the style draws for its close button is cached under text keys that
// no later balloon asks for again. This Qt's picture cache never forgets a text
// key, not even once the picture is gone or the cache is cleared: two or three
// keys of about 190 bytes each stayed for every balloon. A cache without room
// takes no key, so it stays off while a balloon may be on the screen, and gets
// its room back a second after the last balloon's time is up. The window's own
// pictures are only drawn afresh meanwhile.
void QtTrayShell::showBalloon(const TrayIconData& data) {
    qCInfo(lcTray, "balloon: %s", data.balloonText.c_str());
    if (m_pictureCacheKb < 0) {
        m_pictureCacheKb = QPixmapCache::cacheLimit();
        QPixmapCache::setCacheLimit(0);
    }
    m_icon.showMessage(QString::fromStdString(data.balloonTitle),
                       QString::fromStdString(data.balloonText), BalloonIcon(data.balloonIconFlags),
                       static_cast<int>(data.balloonTimeoutMs));
    const int64_t shown = data.balloonTimeoutMs == 0
                              ? kBalloonUntilClickedMillis
                              : std::min<int64_t>(data.balloonTimeoutMs, kLongestBalloonMillis);
    m_pictureCacheBack.start(static_cast<int>(shown + kPictureCacheBackMillis));
}

void QtTrayShell::restorePictureCache() {
    m_pictureCacheBack.stop();
    if (m_pictureCacheKb < 0)
        return;
    QPixmapCache::setCacheLimit(m_pictureCacheKb);
    m_pictureCacheKb = -1;
}

bool QtTrayShell::supportsBalloons() const {
    return QSystemTrayIcon::supportsMessages();
}

bool QtTrayShell::iconShown() const {
    return m_added && !m_stateHidden && m_icon.isVisible();
}

void QtTrayShell::apply(const TrayIconData& data) {
    if (data.flags & kTrayFlagIcon) {
        m_data.icon = data.icon;
        m_icon.setIcon(ProgramIcon(data.icon));
    }
    if (data.flags & kTrayFlagTip) {
        m_data.tip = data.tip;
        m_icon.setToolTip(QString::fromStdString(data.tip));
    }
    if (data.flags & kTrayFlagMessage)
        m_data.callbackMessage = data.callbackMessage;
    if (data.flags & kTrayFlagState) {
        const uint32_t mask = data.stateMask & kTrayStateHidden;
        if (mask)
            m_stateHidden = (data.state & kTrayStateHidden) != 0;
    }
}

bool QtTrayShell::notifyIcon(Operation operation, const TrayIconData& data) {
    switch (operation) {
    case Add: {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            // Without a tray host Qt would keep the icon waiting; the state
            // machine decides when to try again.
            qCInfo(lcTray, "no tray host: the icon waits for one");
            m_icon.hide();
            m_added = false;
            return false;
        }
        m_data.window = data.window;
        m_data.iconId = data.iconId;
        m_stateHidden = false;
        apply(data);
        // Re-adding after the host came back: hide first so the icon docks anew.
        m_icon.hide();
        if (!m_stateHidden)
            m_icon.show();
        m_added = true;
        qCInfo(lcTray, "icon in the tray");
        if ((data.flags & kTrayFlagInfo) && !data.balloonText.empty() && !m_stateHidden)
            showBalloon(data);
        return true;
    }
    case Modify: {
        if (!m_added || data.iconId != m_data.iconId)
            return false;
        apply(data);
        if (data.flags & kTrayFlagState)
            m_icon.setVisible(!m_stateHidden && m_hostSeen);
        if (data.flags & kTrayFlagInfo) {
            if (data.balloonText.empty() || m_stateHidden)
                return true;
            showBalloon(data);
        }
        return true;
    }
    case Delete: {
        if (!m_added)
            return false;
        m_icon.hide();
        m_added = false;
        return true;
    }
    }
    return false;
}

void QtTrayShell::trackPopupMenu(const TrayMenu& popup, QObject* owner) {
    if (m_menu)
        m_menu.release()->deleteLater(); // may still be closing
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    QPointer<QObject> target(owner);
    const auto& items = popup.items();
    for (size_t i = 0; i < items.size(); ++i) {
        QAction* action = m_menu->addAction(QString::fromStdString(items[i].text));
        const uint32_t command = items[i].command;
        action->setData(command);
        action->setObjectName(QStringLiteral("trayMenuCommand%1").arg(command));
        if (static_cast<int>(i) == popup.defaultPosition()) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
            m_menu->setDefaultAction(action);
        }
        connect(action, &QAction::triggered, this,
                [target, command] { TrayCommandEvent::post(target.data(), command); });
    }
    m_menu->popup(QCursor::pos());
}

bool QtTrayShell::hasTrayHost() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool QtTrayShell::showNotification(const TrayIconData& data) {
    if (data.balloonText.empty())
        return true; // an empty balloon shows nothing in the tray either
    // The icon the tray would show, as the notification's picture.
    NotificationImage image;
    const QIcon icon = ProgramIcon(data.icon ? data.icon : m_data.icon);
    if (!icon.isNull()) {
        const QImage picture =
            icon.pixmap(kNotificationIconSize).toImage().convertToFormat(QImage::Format_RGBA8888);
        image.width = picture.width();
        image.height = picture.height();
        image.rowStride = static_cast<int>(picture.bytesPerLine());
        image.rgba = QByteArray(reinterpret_cast<const char*>(picture.constBits()),
                                static_cast<qsizetype>(picture.sizeInBytes()));
    }
    const uint32_t kind = data.balloonIconFlags & 0x0F;
    const auto urgency = kind == kTrayBalloonError ? DesktopNotifier::Urgency::Critical
                                                   : DesktopNotifier::Urgency::Normal;
    return m_notifier.notify(data.balloonTitle, data.balloonText, urgency, data.balloonTimeoutMs,
                             image);
}

void QtTrayShell::onActivated(QSystemTrayIcon::ActivationReason reason) {
    const uint32_t mouse = MouseMessageFor(reason);
    CSystemTray* tray = CSystemTray::Instance();
    if (tray && mouse)
        tray->WindowProc(m_data.callbackMessage, m_data.iconId, mouse);
}

void QtTrayShell::checkHost() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    const bool appeared = available && !m_hostSeen;
    m_hostSeen = available;
    if (!available && m_added) {
        // The host went away with our icon; the next appearance adds it again.
        m_icon.hide();
    }
    if (appeared) {
        if (CSystemTray* tray = CSystemTray::Instance())
            tray->WindowProc(TaskbarCreatedMessage, 0, 0);
    }
}

} // namespace kx
