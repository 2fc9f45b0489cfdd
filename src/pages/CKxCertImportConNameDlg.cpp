// The container-name dialog.
#include "pages/CKxCertImportConNameDlg.h"

#include "controls/MessageBoxes.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kx {

namespace {

// Looks up a table text and converts it for the Qt widgets.
QString text(uint32_t id) {
    return QString::fromStdString(LookupText(id));
}

} // namespace

// The check on OK uses the containers listed before the dialog opened; the token is not listed
// again.
CKxCertImportConNameDlg::CKxCertImportConNameDlg(FunctionTable& table, TK_HANDLE device,
                                                 const PfxImport::Containers& containers,
                                                 const std::string& filePath,
                                                 const SecretText& password, QWidget* parent)
    : QDialog(parent), m_nameEdit(new QLineEdit(this)), m_okButton(new QPushButton(this)),
      m_cancelButton(new QPushButton(this)), m_import(table, device), m_containers(containers),
      m_filePath(filePath), m_password(password.Copy()) {
    setObjectName(QStringLiteral("containerNameDialog"));
    // Each widget carries its numeric control id as a property next to its object name.
    setProperty("controlId", IDD);
    m_nameEdit->setObjectName(QStringLiteral("containerNameEdit"));
    m_nameEdit->setProperty("controlId", IDC_NAME);
    m_okButton->setObjectName(QStringLiteral("containerNameOkButton"));
    m_okButton->setProperty("controlId", IDOK);
    m_cancelButton->setObjectName(QStringLiteral("containerNameCancelButton"));
    m_cancelButton->setProperty("controlId", IDCANCEL);

    setWindowTitle(text(textid::ContainerNameTitle));
    setWindowIcon(QIcon(QStringLiteral(":/icons/141.png")).pixmap(50, 50));
    m_nameEdit->setAccessibleName(text(textid::ContainerNameTitle));
    m_okButton->setText(text(textid::ImportOk));
    m_cancelButton->setText(text(textid::ImportCancel));
    m_okButton->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_nameEdit);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_okButton);
    buttons->addWidget(m_cancelButton);
    layout->addLayout(buttons);
    setMinimumWidth(320);

    connect(m_okButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CKxCertImportConNameDlg::OnOK() {
    // The text is checked as typed; leading and trailing spaces are kept.
    m_containerName = m_nameEdit->text().toStdString();
    PfxMessage message;
    const PfxImport::NameCheck check =
        m_import.CheckContainerName(m_containerName, m_containers, m_filePath, m_password, message);
    // A refusal shows its message when it has one. NoKeyKind for a file that opened but gave no
    // key kind has none, so the dialog just stays open.
    if (message.kind != PfxMessage::Kind::None)
        ShowMessageAsync(this, LookupText(message.textId));
    // Only an accepted name closes the dialog; every refusal leaves it open for another try.
    if (check == PfxImport::NameCheck::Accepted)
        accept();
}

void CKxCertImportConNameDlg::OnCancel() {
    reject();
}

void CKxCertImportConNameDlg::reject() {
    // Qt sends Escape and the close button through reject() too, so after any cancel
    // containerName() is empty.
    m_containerName.clear();
    QDialog::reject();
}

} // namespace kx
