// On-screen keyboard key that hides its caption under the pointer.
#include "controls/CKxButtonCur.h"

#include <QEvent>
#include <QMouseEvent>
#include <QStyle>

#include <algorithm>

namespace kx {

CKxButtonCur::CKxButtonCur(QWidget* parent) : QPushButton(parent) {
    setMouseTracking(true);
    m_hover.setSingleShot(true);
    m_hover.setInterval(kHoverMilliseconds);
    // The caption goes only if the pointer is still on the key when the rest time ends.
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

QSize CKxButtonCur::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int margin = style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, this);
    // Since caption() returns the saved caption while hidden, showing "*" does not shrink the key,
    // and every key is at least as wide as "W" or "@".
    const int widest = std::max({metrics.horizontalAdvance(QLatin1Char('W')),
                                 metrics.horizontalAdvance(QLatin1Char('@')),
                                 metrics.horizontalAdvance(caption())});
    const int height = metrics.height() + margin;
    // The width never drops below the height, so a key is at least square.
    return QSize(std::max(widest + margin, height), height);
}

void CKxButtonCur::hideCaption() {
    if (m_hidden)
        return;
    // The early return keeps a second call from saving "*" as the caption to restore.
    m_saved = text();
    m_hidden = true;
    setText(QStringLiteral("*"));
}

void CKxButtonCur::restoreCaption() {
    // The timer stops first so that a pending timeout cannot hide the caption after the pointer
    // has left.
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
    // A key that is hidden and shown again comes back with its caption, not "*".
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
