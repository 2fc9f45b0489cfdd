// Hide to tray / restore from tray.
#include "controls/TrayWindowOps.h"

#include <QWidget>

namespace kx {

void HideToTray(QWidget* window) {
    if (!window)
        return;
    // A hidden top-level window has no task bar entry; nothing else is needed.
    window->hide();
}

void RestoreFromTray(QWidget* window) {
    if (!window)
        return;
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->update();
    window->raise();
    window->activateWindow();
}

} // namespace kx
