// A desktop notification service for the end-to-end run: owns
// org.freedesktop.Notifications on the session bus and writes every Notify call
// as one JSON line (application, icon name, summary, body, picture size, desktop
// entry) to the file given, so the run can check what a user would have seen.
//
// usage: kx_notification_recorder FILE
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QVariantMap>

#include <cstdio>

// The class info names the interface under which ExportAllSlots publishes the public slots as bus
// methods.
class NotificationRecorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationRecorder(const QString& path) : m_file(path) {}

    // Append keeps lines from earlier runs in the same file. open must succeed before any Notify,
    // since writes to a closed QFile fail.
    bool open() { return m_file.open(QIODevice::WriteOnly | QIODevice::Append); }

public Q_SLOTS:
    // Advertises support for the body text only.
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }

    // The reference parameters become further out arguments of the reply, after the returned
    // server name.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("kx-tests");
        version = QStringLiteral("1.0");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("kx-notification-recorder");
    }

    // Each call appends one compact JSON object and a newline. replacesId is stored as qint64
    // because QJsonValue has no unsigned integer, and the id is never used for replacing.
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout) {
        Q_UNUSED(actions);
        QJsonObject line{{QStringLiteral("app"), appName},
                         {QStringLiteral("replaces"), static_cast<qint64>(replacesId)},
                         {QStringLiteral("icon"), appIcon},
                         {QStringLiteral("summary"), summary},
                         {QStringLiteral("body"), body},
                         {QStringLiteral("timeout"), expireTimeout},
                         {QStringLiteral("desktopEntry"),
                          hints.value(QStringLiteral("desktop-entry")).toString()}};
        // The picture: (iiibiiay) width, height, stride, alpha, bits, channels, data.
        const QVariant image = hints.value(QStringLiteral("image-data"));
        // image-data arrives as an unmarshalled QDBusArgument. When it is absent or of another
        // type, the line gets no image key.
        if (image.canConvert<QDBusArgument>()) {
            const QDBusArgument argument = image.value<QDBusArgument>();
            int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
            bool alpha = false;
            QByteArray data;
            argument.beginStructure();
            argument >> width >> height >> stride >> alpha >> bits >> channels >> data;
            argument.endStructure();
            // The size is recorded only when the data covers stride × height bytes. For width 4,
            // height 2 and stride 16, at least 32 bytes give "4x2". The product is taken as
            // qsizetype so large values do not overflow int.
            if (data.size() >= static_cast<qsizetype>(stride) * height)
                line.insert(QStringLiteral("image"),
                            QStringLiteral("%1x%2").arg(width).arg(height));
        }
        m_file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        // Flushing after every line lets the run read the file while the recorder still runs.
        m_file.flush();
        // Ids count up from 1, one per call.
        return ++m_lastId;
    }

    // Closing is accepted and ignored.
    void CloseNotification(uint id) { Q_UNUSED(id); }

private:
    QFile m_file;
    uint m_lastId = 0;
};

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // Exit status 2 means wrong usage, and 1 means the file or the bus failed.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx_notification_recorder FILE\n");
        return 2;
    }
    NotificationRecorder recorder(QString::fromLocal8Bit(argv[1]));
    if (!recorder.open()) {
        std::fprintf(stderr, "kx_notification_recorder: cannot write %s\n", argv[1]);
        return 1;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name is claimed, so its methods are in place once the
    // service is visible. A failure in either step reports the bus's last error.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &recorder,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "kx_notification_recorder: cannot own the service: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    // Serves bus calls until the process is stopped.
    return app.exec();
}

#include "NotificationRecorder.moc"
