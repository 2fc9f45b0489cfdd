// The face of the program's lists.
#include "controls/ListFont.h"

#include <QEvent>
#include <QFontDatabase>
#include <QWidget>

namespace kx {

namespace {

// Sets the face on the first show of the widget it watches, then goes away.
class FirstShowFont : public QObject {
public:
    explicit FirstShowFont(QWidget* list) : QObject(list) { list->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* list = static_cast<QWidget*>(watched);
            list->removeEventFilter(this);
            list->setFont(ListFont(list->font()));
            deleteLater();
        }
        return false;
    }
};

} // namespace

QFont ListFont(const QFont& base) {
    QFont font = base;
    if (QFontDatabase::hasFamily(QStringLiteral("SimSun")))
        font.setFamily(QStringLiteral("SimSun"));
    font.setPixelSize(12);
    return font;
}

void SetListFontWhenShown(QWidget* list) {
    new FirstShowFont(list);
}

} // namespace kx
