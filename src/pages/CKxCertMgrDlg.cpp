// Certificate page (empty for now).
#include "pages/CKxCertMgrDlg.h"

#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kx {

CKxCertMgrDlg::CKxCertMgrDlg(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("certPage"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QString::fromStdString(LookupText(textid::CertHeading)), this);
    heading->setObjectName(QStringLiteral("certHeading"));
    layout->addWidget(heading);
    layout->addStretch();
}

void CKxCertMgrDlg::OnShowWindow(bool, uint32_t) {}

void CKxCertMgrDlg::ResetCertPage() {}

} // namespace kx
