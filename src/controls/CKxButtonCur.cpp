// On-screen keyboard key that hides its caption under the pointer.
#include "controls/CKxButtonCur.h"

#include <QEvent>
#include <QMouseEvent>

namespace kx {

CKxButtonCur::CKxButtonCur(QWidget* parent) : QPushButton(parent) {
    setMouseTracking(true);
    m_hover.setSingleShot(true);
    m_hover.setInterval(kHoverMilliseconds);
    connect(&m_hover, &QTimer::timeout, this, [this] {
        if (underMouse())
            hideCaption();
    });
}

void CKxButtonCur::setCaption(const QString& caption) {
    if (m_hidden)
        m_saved = caption;
    else
        setText(caption);
}

QString CKxButtonCur::caption() const {
    return m_hidden ? m_saved : text();
}

void CKxButtonCur::hideCaption() {
    if (m_hidden)
        return;
    m_saved = text();
    m_hidden = true;
    setText(QStringLiteral("*"));
}

void CKxButtonCur::restoreCaption() {
    m_hover.stop();
    if (!m_hidden)
        return;
    m_hidden = false;
    setText(m_saved);
    m_saved.clear();
}

bool CKxButtonCur::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::Enter:
        m_hover.start();
        break;
    case QEvent::Leave:
    case QEvent::Hide:
        restoreCaption();
        break;
    default:
        break;
    }
    return QPushButton::event(e);
}

void CKxButtonCur::mouseMoveEvent(QMouseEvent* e) {
    // Every move restarts the rest time; the caption goes once the pointer stays.
    if (!m_hidden)
        m_hover.start();
    QPushButton::mouseMoveEvent(e);
}

} // namespace kx
