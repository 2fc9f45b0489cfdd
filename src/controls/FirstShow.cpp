// Work left for the first time a widget is shown.
#include "controls/FirstShow.h"

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <utility>

namespace kx {

namespace {

// Watches the widget until its first show, then goes away.
class FirstShowAction : public QObject {
public:
    FirstShowAction(QWidget* widget, std::function<void(QWidget&)> action)
        : QObject(widget), m_action(std::move(action)) {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* widget = static_cast<QWidget*>(watched);
            widget->removeEventFilter(this);
            m_action(*widget);
            deleteLater();
        }
        return false;
    }

private:
    std::function<void(QWidget&)> m_action;
};

} // namespace

void OnFirstShow(QWidget* widget, std::function<void(QWidget&)> action) {
    if (widget->isVisible()) {
        action(*widget);
        return;
    }
    new FirstShowAction(widget, std::move(action));
}

} // namespace kx
