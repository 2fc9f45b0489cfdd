// A button drawn by the program with the desktop's style: a hot-tracking look
// while the pointer is over it and, in toggle mode, a pressed look that stays
// until the next click. The on-screen keyboard's Shift key is one.
#pragma once

#include <QPushButton>

namespace kx {

class CXButtonXP : public QPushButton {
    Q_OBJECT
public:
    explicit CXButtonXP(QWidget* parent = nullptr);

    // Toggle mode: each click inverts the toggle state; a press released outside
    // the button leaves it as it was. Setting the mode releases the toggle.
    void SetToggleMode(bool toggle);
    bool ToggleMode() const { return m_toggleMode; }
    void SetToggleState(bool pressed);
    bool ToggleState() const { return m_toggleState; }

    // Whether the pointer is over the button.
    bool isHot() const { return m_hot; }
    // Whether the button is drawn pressed now.
    bool showsPressed() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    void setHot(bool hot);

    bool m_hot = false;
    bool m_toggleState = false;
    bool m_toggleMode = false;
    bool m_held = false;
    bool m_pointerInside = false;
};

} // namespace kx
