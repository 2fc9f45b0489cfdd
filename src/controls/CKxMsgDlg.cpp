// The transient message window.
#include "controls/CKxMsgDlg.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

CKxMsgDlg::CKxMsgDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_label(new QLabel(this)) {
    setObjectName(QStringLiteral("transientMessage"));
    // 198 x 52 dialog units of the original box, in pixels of an 8-point font.
    setMinimumSize(297, 85);
    setMaximumWidth(460);

    // Without a window frame, this one-pixel box is the only visible edge of the message.
    auto* border = new QFrame(this);
    border->setFrameShape(QFrame::Box);
    border->setLineWidth(1);
    auto* outer = new QVBoxLayout(this);
    // Zero outer margins put the box right on the window's edge.
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(border);

    m_label->setObjectName(QStringLiteral("messageText"));
    m_label->setProperty("controlId", IDC_MESSAGE_TEXT);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setWordWrap(true);
    // Plain text format shows the message as given, so angle brackets or markup in it are never
    // read as rich text.
    m_label->setTextFormat(Qt::PlainText);
    auto* inner = new QVBoxLayout(border);
    inner->setContentsMargins(16, 12, 16, 12);
    inner->addWidget(m_label);
}

void CKxMsgDlg::exchangeToWindow() {
    m_label->setText(QString::fromStdString(messageText));
    // Resizes the window to the new wrapped text, within the minimum size and the 460-pixel
    // maximum width.
    adjustSize();
}
