// The face of the program's lists.
#include "controls/ListFont.h"

#include "controls/FirstShow.h"

#include <QFontDatabase>
#include <QWidget>

namespace kx {

// Builds the list face from a given font, switching family only where SimSun is installed. It then
// applies that face to a list on its first show through OnFirstShow.
QFont ListFont(const QFont& base) {
    QFont font = base;
    if (QFontDatabase::hasFamily(QStringLiteral("SimSun")))
        font.setFamily(QStringLiteral("SimSun"));
    font.setPixelSize(12);
    return font;
}

void SetListFontWhenShown(QWidget* list) {
    OnFirstShow(list, [](QWidget& shown) { shown.setFont(ListFont(shown.font())); });
}

} // namespace kx
