// The floor of the start-up benchmark: the least a Qt program does to show a
// tray icon and a small window. Once both are up and the event loop runs, it
// writes "ready" into the file named by its argument, then idles until it is
// ended.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString stateFile = QString::fromLocal8Bit(argv[1]);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::darkBlue);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    QLabel window(QStringLiteral("Tray floor"));
    window.resize(320, 200);
    window.show();
    QTimer::singleShot(0, [&] {
        QFile file(stateFile);
        if (file.open(QIODevice::WriteOnly))
            file.write(tray.isVisible() ? "ready" : "no tray");
    });
    return app.exec();
}
