// Navigation bar.
#include "controls/CXTOutlookBar.h"

#include "controls/ProgramIcon.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <qdrawutil.h>

#include <algorithm>

namespace kx {

namespace {

QColor FromBgr(uint32_t bgr) {
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

// Placement inside an entry, in logical pixels: the icon 15 below the entry's
// top, its frame 2 around it, the caption 5 below the icon, 7 in from the sides.
constexpr int kIconTop = 15;
constexpr int kFrameMargin = 2;
constexpr int kCaptionGap = 5;
constexpr int kCaptionSide = 7;
constexpr int kCaptionBottom = 4;

// The size of every entry: twice the icon height, or more when the bar's font
// needs it below the icon. Asked when the entries are laid out, which a hidden
// bar does not do until it is first shown or asked where an entry lies: the
// font is measured then, not when the entries are added.
class EntrySize : public QStyledItemDelegate {
public:
    EntrySize(QSize iconSize, QObject* parent)
        : QStyledItemDelegate(parent), m_iconSize(iconSize) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        const int height =
            std::max(2 * m_iconSize.height(), kIconTop + m_iconSize.height() + kCaptionGap +
                                                  option.fontMetrics.height() + kCaptionBottom);
        return QSize(m_iconSize.width() + 2 * kCaptionSide, height);
    }

private:
    QSize m_iconSize;
};

} // namespace

CXTOutlookBar::CXTOutlookBar(QWidget* parent, int controlId)
    : QListWidget(parent), m_controlId(controlId) {
    const int large = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    m_iconSize = QSize(large, large);
    setViewMode(QListView::ListMode);
    setFlow(QListView::TopToBottom);
    setWrapping(false);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setIconSize(m_iconSize);
    setItemDelegate(new EntrySize(m_iconSize, this));
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
}

int CXTOutlookBar::addItem(uint32_t iconId, const std::string& caption) {
    auto* item = new QListWidgetItem(ProgramIcon(iconId), QString::fromStdString(caption), this);
    return row(item);
}

int CXTOutlookBar::setCurrentItem(int index) {
    const int previous = m_current;
    m_current = index;
    viewport()->update();
    return previous;
}

void CXTOutlookBar::setColours(uint32_t background, uint32_t text) {
    QPalette p = palette();
    const QColor back = FromBgr(background);
    p.setColor(QPalette::Base, back);
    p.setColor(QPalette::Window, back);
    p.setColor(QPalette::Button, back);
    p.setColor(QPalette::Light, back.lighter(150));
    p.setColor(QPalette::Midlight, back.lighter(125));
    p.setColor(QPalette::Dark, back.darker(200));
    p.setColor(QPalette::Mid, back.darker(150));
    p.setColor(QPalette::Text, FromBgr(text));
    setPalette(p);
}

CXTOutlookBar::Frame CXTOutlookBar::frameOf(int index) const {
    if (index < 0 || index >= count())
        return Frame::None;
    if (index == m_hover && m_mouseInside)
        return m_buttonDown || index == m_current ? Frame::Sunken : Frame::Raised;
    return index == m_current ? Frame::Sunken : Frame::None;
}

int CXTOutlookBar::entryAt(const QPoint& position) const {
    if (!viewport()->rect().contains(position))
        return -1;
    // The whole width of the bar belongs to the entry at that height.
    for (int i = 0; i < count(); ++i) {
        const QRect r = visualItemRect(item(i));
        if (position.y() >= r.top() && position.y() <= r.bottom())
            return i;
    }
    return -1;
}

void CXTOutlookBar::setHover(int index) {
    if (index == m_hover)
        return;
    m_hover = index;
    viewport()->update();
}

bool CXTOutlookBar::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::Enter:
        m_mouseInside = true;
        viewport()->update();
        break;
    case QEvent::Leave:
        // The frame goes with the pointer; while the button is down the entry
        // stays chosen, so that a release outside still picks it.
        m_mouseInside = false;
        if (!m_buttonDown)
            m_hover = -1;
        viewport()->update();
        break;
    default:
        break;
    }
    return QListWidget::viewportEvent(event);
}

void CXTOutlookBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_buttonDown = true;
        m_mouseInside = true;
        m_hover = entryAt(event->position().toPoint());
        viewport()->update();
    }
    QListWidget::mousePressEvent(event);
}

void CXTOutlookBar::mouseMoveEvent(QMouseEvent* event) {
    const QPoint position = event->position().toPoint();
    const bool inside = viewport()->rect().contains(position);
    if (inside != m_mouseInside) {
        m_mouseInside = inside;
        viewport()->update();
    }
    const int entry = entryAt(position);
    // Off the entries the button keeps the entry it was on; without it the frame
    // follows the pointer.
    if (entry >= 0 || !m_buttonDown)
        setHover(entry);
    QListWidget::mouseMoveEvent(event);
}

void CXTOutlookBar::mouseReleaseEvent(QMouseEvent* event) {
    QListWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !m_buttonDown)
        return;
    m_buttonDown = false;
    const QPoint position = event->position().toPoint();
    const int released = entryAt(position);
    if (released >= 0)
        m_hover = released;
    const int chosen = m_hover;
    m_mouseInside = viewport()->rect().contains(position);
    if (!m_mouseInside)
        m_hover = -1;
    viewport()->update();
    if (chosen >= 0)
        Q_EMIT navigate(chosen, m_controlId);
}

void CXTOutlookBar::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().color(QPalette::Base));
    painter.setFont(font());
    for (int i = 0; i < count(); ++i)
        paintEntry(painter, i);
}

void CXTOutlookBar::paintEntry(QPainter& painter, int index) {
    QListWidgetItem* entry = item(index);
    const QRect itemRect = visualItemRect(entry);
    const QRect r(0, itemRect.top(), viewport()->width(), itemRect.height());
    if (!r.intersects(viewport()->rect()))
        return;
    const int iw = m_iconSize.width();
    const int ih = m_iconSize.height();
    const int iconLeft = (r.width() - iw) / 2;
    entry->icon().paint(&painter, QRect(r.left() + iconLeft, r.top() + kIconTop, iw, ih));

    const int captionTop = kIconTop + ih + kCaptionGap;
    const QRect caption(r.left() + kCaptionSide, r.top() + captionTop, r.width() - 2 * kCaptionSide,
                        r.height() - captionTop);
    const QString shown =
        painter.fontMetrics().elidedText(entry->text(), Qt::ElideRight, caption.width());
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(caption, Qt::AlignCenter | Qt::TextSingleLine, shown);

    const Frame frame = frameOf(index);
    if (frame == Frame::None)
        return;
    const QRect around(r.left() + (r.width() - iw - 2 * kFrameMargin) / 2,
                       r.top() + kIconTop - kFrameMargin, iw + 2 * kFrameMargin,
                       ih + 2 * kFrameMargin);
    qDrawShadeRect(&painter, around, palette(), frame == Frame::Sunken, 1);
}

} // namespace kx
