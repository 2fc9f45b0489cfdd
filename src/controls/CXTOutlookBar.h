// The navigation bar: a vertical list of large icons with captions on the bar's
// own colour. The entry under the pointer is framed raised (sunken while the
// button is down on it), the entry of the page shown is framed sunken, and a
// release of the left button tells the owner which entry was chosen
// (kNavigationMessage with the entry index and the bar's control id). The list
// scrolls when the entries do not fit.
#pragma once

#include <QListWidget>

#include <cstdint>
#include <string>

namespace kx {

// The message the bar sends its owner when an entry is chosen.
inline constexpr int kNavigationMessage = 0x07FB;

class CXTOutlookBar : public QListWidget {
    Q_OBJECT
public:
    enum class Frame { None, Raised, Sunken };

    explicit CXTOutlookBar(QWidget* parent = nullptr, int controlId = 1010);

    // Appends an entry (icon resource id, caption); returns its index.
    int addItem(uint32_t iconId, const std::string& caption);
    // The entry drawn as the page shown; -1 (or any index out of range) clears
    // it. Returns the previous one.
    int setCurrentItem(int index);
    int currentItem() const { return m_current; }
    // Background and text colours (0xBBGGRR like the resource colours).
    void setColours(uint32_t background, uint32_t text);
    int controlId() const { return m_controlId; }

    // The entry under the pointer (-1: none) and how entry `index` is framed now.
    int hoverItem() const { return m_hover; }
    Frame frameOf(int index) const;

Q_SIGNALS:
    // kNavigationMessage, delivered at once: word parameter = entry index, long
    // parameter = control id.
    void navigate(int index, int controlId);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int entryAt(const QPoint& position) const;
    void setHover(int index);
    void paintEntry(QPainter& painter, int index);

    int m_controlId;
    int m_current = -1;
    // The entry under the pointer, kept while the button is down even when the
    // pointer leaves: a release outside chooses it.
    int m_hover = -1;
    bool m_mouseInside = false;
    bool m_buttonDown = false;
    QSize m_iconSize;
};

} // namespace kx
