// Desktop notifications over D-Bus.
#include "platform/DesktopNotifier.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QVariantMap>

// Lets `QVariant::fromValue` hold a `NotificationImage` for the hints map.
Q_DECLARE_METATYPE(kx::NotificationImage)

namespace kx {

// (iiibiiay): width, height, row stride, alpha, bits per sample, channels, data.
QDBusArgument& operator<<(QDBusArgument& out, const NotificationImage& image) {
    out.beginStructure();
    // Alpha, 8 bits per sample and 4 channels are fixed, matching the RGBA rows the struct
    // carries.
    out << image.width << image.height << image.rowStride << true << 8 << 4 << image.rgba;
    out.endStructure();
    return out;
}

// Needed by `qDBusRegisterMetaType`, which takes both directions. The alpha, bits and channel
// fields are read into locals and dropped.
const QDBusArgument& operator>>(const QDBusArgument& in, NotificationImage& image) {
    bool alpha = false;
    int bits = 0;
    int channels = 0;
    in.beginStructure();
    in >> image.width >> image.height >> image.rowStride >> alpha >> bits >> channels >> image.rgba;
    in.endStructure();
    return in;
}

namespace {

Q_LOGGING_CATEGORY(lcNotify, "kx.platform.notify")

void registerImageType() {
    // A function-local static, so the type is registered once per process, on the first image
    // sent.
    static const bool registered = [] {
        qDBusRegisterMetaType<NotificationImage>();
        return true;
    }();
    (void)registered;
}

} // namespace

bool DesktopNotifier::notify(const std::string& title, const std::string& text, Urgency urgency,
                             uint32_t timeoutMs, const NotificationImage& image) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCWarning(lcNotify) << "no session bus: notification not shown:" << text.c_str();
        return false;
    }
    QVariantMap hints;
    // The urgency goes out as a single byte, which is the type the notification hint takes.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uint8_t>(urgency)));
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
    // The image is attached only when the buffer covers `rowStride × height` bytes; for example,
    // 16×16 with a stride of 64 needs at least 1024.
    if (image.width > 0 && image.height > 0 &&
        image.rgba.size() >= static_cast<qsizetype>(image.rowStride) * image.height) {
        registerImageType();
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(image));
    }

    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kService), QStringLiteral("Notify"));
    // A title-less balloon still needs a summary: the program's name stands in.
    const QString summary =
        title.empty() ? QString::fromLatin1(kAppName) : QString::fromStdString(title);
    // Notify's arguments in order: app name, id to replace (0 means a new notification), icon,
    // summary, body, actions, hints, and expiry. A `timeoutMs` of 0 becomes -1, which leaves the
    // expiry to the server.
    call << QString::fromLatin1(kAppName) << m_lastId << QString::fromLatin1(kIconName) << summary
         << QString::fromStdString(text) << QStringList() << hints
         << static_cast<int32_t>(timeoutMs == 0 ? -1 : static_cast<int32_t>(timeoutMs));

    // The answer (the id the next notification replaces) comes later; the
    // watcher goes with the notifier when that ends first.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // `m_lastId` changes only when an answer arrives, so two calls made before it comes both carry
    // the older id.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                QDBusPendingReply<uint32_t> reply = *finished;
                if (reply.isError())
                    qCWarning(lcNotify) << "the notification service refused a notification:"
                                        << reply.error().message();
                else
                    m_lastId = reply.value();
                // `deleteLater`, because the watcher is still emitting this signal.
                finished->deleteLater();
            });
    return true;
}

} // namespace kx
