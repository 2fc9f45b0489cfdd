// PIN page (empty for now).
#include "pages/CKxPinMgrDlg.h"

#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kx {

CKxPinMgrDlg::CKxPinMgrDlg(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pinPage"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QString::fromStdString(LookupText(textid::PinHeading)), this);
    heading->setObjectName(QStringLiteral("pinHeading"));
    layout->addWidget(heading);
    layout->addStretch();
}

void CKxPinMgrDlg::showPage(bool show) {
    setVisible(show);
}

} // namespace kx
