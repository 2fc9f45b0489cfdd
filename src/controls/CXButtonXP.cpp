// Style-drawn button with hot tracking and a toggle mode.
#include "controls/CXButtonXP.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace kx {

CXButtonXP::CXButtonXP(QWidget* parent) : QPushButton(parent) {
    // Mouse tracking delivers move events without a button held, so the hot look follows the
    // pointer.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
}

void CXButtonXP::SetToggleMode(bool toggle) {
    // A change of mode always starts from the released state.
    m_toggleMode = toggle;
    m_toggleState = false;
    repaint();
}

void CXButtonXP::SetToggleState(bool pressed) {
    m_toggleState = pressed;
    repaint();
}

// Example: a toggle button that is off is pressed, so the press flips it on. Dragged outside while
// held, it is drawn off, the state the release will leave.
bool CXButtonXP::showsPressed() const {
    if (!m_toggleMode)
        return isDown();
    // While held outside, the state the release will leave is shown.
    return m_held && !m_pointerInside ? !m_toggleState : m_toggleState;
}

void CXButtonXP::setHot(bool hot) {
    if (hot == m_hot)
        return;
    m_hot = hot;
    update();
}

bool CXButtonXP::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::Enter:
        m_pointerInside = true;
        setHot(true);
        break;
    case QEvent::Leave:
    // Hiding also ends the hot look, so the button does not show hover left over from before when
    // it is shown again.
    case QEvent::Hide:
        m_pointerInside = false;
        setHot(false);
        break;
    default:
        break;
    }
    return QPushButton::event(e);
}

void CXButtonXP::keyPressEvent(QKeyEvent* e) {
    const int key = e->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    // Enter or Space flips the toggle on the first press only; auto-repeated keys leave it alone.
    if ((enter || key == Qt::Key_Space) && !e->isAutoRepeat() && m_toggleMode) {
        m_toggleState = !m_toggleState;
        update();
    }
    if (enter && !e->isAutoRepeat()) {
        // Enter clicks the button that has the focus, default button or not.
        click();
        e->accept();
        return;
    }
    QPushButton::keyPressEvent(e);
}

void CXButtonXP::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        m_held = true;
        // Records whether the press started over the button, which showsPressed uses while the
        // button is held.
        m_pointerInside = rect().contains(e->position().toPoint());
        if (m_toggleMode)
            m_toggleState = !m_toggleState;
        update();
    }
    QPushButton::mousePressEvent(e);
}

void CXButtonXP::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && m_held) {
        m_held = false;
        m_pointerInside = rect().contains(e->position().toPoint());
        // A press that ends outside is no click: the toggle goes back.
        if (m_toggleMode && !m_pointerInside)
            m_toggleState = !m_toggleState;
        update();
    }
    QPushButton::mouseReleaseEvent(e);
}

void CXButtonXP::mouseMoveEvent(QMouseEvent* e) {
    const bool inside = rect().contains(e->position().toPoint());
    // A repaint is needed only when the pointer crosses the button's edge.
    if (inside != m_pointerInside) {
        m_pointerInside = inside;
        update();
    }
    setHot(inside);
    QPushButton::mouseMoveEvent(e);
}

void CXButtonXP::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style's own pressed and hover flags are cleared, so the look comes only from
    // showsPressed and m_hot.
    option.state &=
        ~(QStyle::State_Sunken | QStyle::State_On | QStyle::State_Raised | QStyle::State_MouseOver);
    if (showsPressed())
        option.state |=
            m_toggleMode ? (QStyle::State_On | QStyle::State_Sunken) : QStyle::State_Sunken;
    else
        option.state |= QStyle::State_Raised;
    // A disabled button never shows the hover look.
    if (m_hot && isEnabled())
        option.state |= QStyle::State_MouseOver;
    painter.drawControl(QStyle::CE_PushButton, option);
}

} // namespace kx
