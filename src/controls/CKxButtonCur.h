// A key of the on-screen keyboard: its caption turns into "*" while the pointer
// rests on it, so that someone watching the screen does not see which key is
// about to be clicked, and comes back when the pointer leaves.
#pragma once

#include <QPushButton>
#include <QTimer>

namespace kx {

class CKxButtonCur : public QPushButton {
    Q_OBJECT
public:
    // How long the pointer rests on the key before its caption is hidden.
    static constexpr int kHoverMilliseconds = 20;

    explicit CKxButtonCur(QWidget* parent = nullptr);

    // Sets the caption. While the caption is hidden the new one is kept and shown
    // when the pointer leaves, so a key never shows a caption other than the one
    // it types.
    void setCaption(const QString& caption);
    // The caption the key shows when the pointer is not resting on it.
    QString caption() const;
    bool captionHidden() const { return m_hidden; }

    // A key is as small as its one-character caption allows, not as wide as a
    // dialog's push button.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    void hideCaption();
    void restoreCaption();

    QString m_saved;
    bool m_hidden = false;
    QTimer m_hover;
};

} // namespace kx
