// The navigation bar's plain stand-in: a vertical list of large icons with
// captions; a click reports the chosen entry to the owner (kNavigationMessage
// with the entry index and the bar's control id), and the entry of the page
// shown is kept selected.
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

Q_SIGNALS:
    // kNavigationMessage: word parameter = entry index, long parameter = control id.
    void navigate(int index, int controlId);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void notePointer(const QPoint& position);

    int m_controlId;
    int m_current = -1;
    // The entry last under the pointer while the left button is down (-1: none).
    int m_pointed = -1;
};

} // namespace kx
