// Work left for the first time a widget is shown.
#pragma once

#include <functional>

class QWidget;

namespace kx {

// Runs `action` on `widget` when it is first shown, or at once when it is shown
// already. For what a program starting hidden in the tray need not do at start.
void OnFirstShow(QWidget* widget, std::function<void(QWidget&)> action);

} // namespace kx
