// Device information page (empty for now).
#include "pages/CKxKeyInfoMgrDlg.h"

#include "app/Texts.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kx {

CKxKeyInfoMgrDlg::CKxKeyInfoMgrDlg(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("keyInfoPage"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QString::fromStdString(LookupText(11000)), this);
    heading->setObjectName(QStringLiteral("keyInfoHeading"));
    layout->addWidget(heading);
    layout->addStretch();
}

void CKxKeyInfoMgrDlg::OnShowWindow(bool, uint32_t) {}

} // namespace kx
