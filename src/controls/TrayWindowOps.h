// Moving a top-level window into the tray and back: hidden, it leaves the task
// bar; restored, it is shown, raised and activated.
#pragma once

class QWidget;

namespace kx {

void HideToTray(QWidget* window);
void RestoreFromTray(QWidget* window);

} // namespace kx
