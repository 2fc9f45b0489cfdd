// Navigation bar stand-in.
#include "controls/CXTOutlookBar.h"

#include "controls/ProgramIcon.h"

#include <QMouseEvent>

namespace kx {

namespace {
QColor FromBgr(uint32_t bgr) {
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}
} // namespace

CXTOutlookBar::CXTOutlookBar(QWidget* parent, int controlId)
    : QListWidget(parent), m_controlId(controlId) {
    setViewMode(QListView::IconMode);
    setFlow(QListView::TopToBottom);
    setWrapping(false);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setIconSize(QSize(32, 32));
    setGridSize(QSize(160, 64));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFocusPolicy(Qt::NoFocus);
    setUniformItemSizes(true);
    // Captions take one line; a long one ends in an ellipsis.
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
}

int CXTOutlookBar::addItem(uint32_t iconId, const std::string& caption) {
    auto* item = new QListWidgetItem(ProgramIcon(iconId), QString::fromStdString(caption), this);
    item->setTextAlignment(Qt::AlignHCenter);
    item->setSizeHint(gridSize());
    return row(item);
}

int CXTOutlookBar::setCurrentItem(int index) {
    const int previous = m_current;
    m_current = index;
    clearSelection();
    if (index >= 0 && index < count())
        item(index)->setSelected(true);
    return previous;
}

void CXTOutlookBar::setColours(uint32_t background, uint32_t text) {
    QPalette p = palette();
    p.setColor(QPalette::Base, FromBgr(background));
    p.setColor(QPalette::Window, FromBgr(background));
    p.setColor(QPalette::Text, FromBgr(text));
    setPalette(p);
}

void CXTOutlookBar::notePointer(const QPoint& position) {
    if (QListWidgetItem* hit = itemAt(position))
        m_pointed = row(hit);
}

void CXTOutlookBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_pointed = -1;
        notePointer(event->position().toPoint());
    }
    QListWidget::mousePressEvent(event);
}

void CXTOutlookBar::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton)
        notePointer(event->position().toPoint());
    QListWidget::mouseMoveEvent(event);
}

void CXTOutlookBar::mouseReleaseEvent(QMouseEvent* event) {
    QListWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    // The entry chosen is the one the pointer was on last, so a release that
    // slips off the bar (or between entries) still picks it.
    notePointer(event->position().toPoint());
    const int chosen = m_pointed;
    m_pointed = -1;
    if (chosen >= 0)
        Q_EMIT navigate(chosen, m_controlId);
}

} // namespace kx
