// The face of the program's lists: SimSun at 12 pixels where the desktop has
// it, elsewhere the list's own face at the same size (rather than whatever
// serif fontconfig would substitute for SimSun).
#pragma once

#include <QFont>

class QWidget;

namespace kx {

QFont ListFont(const QFont& base);

// Gives `list` that face when it is first shown: finding out whether SimSun is
// there reads the whole font configuration, which a program starting hidden in
// the tray does not need.
void SetListFontWhenShown(QWidget* list);

} // namespace kx
