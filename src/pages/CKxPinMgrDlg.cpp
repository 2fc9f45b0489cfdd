// PIN page (empty for now).
#include "pages/CKxPinMgrDlg.h"

#include "app/Texts.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kx {

CKxPinMgrDlg::CKxPinMgrDlg(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pinPage"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QString::fromStdString(LookupText(13000)), this);
    heading->setObjectName(QStringLiteral("pinHeading"));
    layout->addWidget(heading);
    layout->addStretch();
}

void CKxPinMgrDlg::showPage(bool show) {
    setVisible(show);
}

} // namespace kx
