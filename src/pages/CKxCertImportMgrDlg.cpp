// The import dialog.
#include "pages/CKxCertImportMgrDlg.h"

#include "controls/CSecureEditEx.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kx {

namespace {

// Looks up a table text and converts it for the Qt widgets.
QString text(uint32_t id) {
    return QString::fromStdString(LookupText(id));
}

// Sets the object name and control id and returns the widget, so each member is named within the
// initializer list.
template <typename W> W* named(W* widget, const char* name, int controlId) {
    widget->setObjectName(QLatin1String(name));
    widget->setProperty("controlId", controlId);
    return widget;
}

} // namespace

QStringList FileDialogFilters(const std::string& tableFilter) {
    QStringList filters;
    const QStringList pieces = QString::fromStdString(tableFilter).split(QLatin1Char('|'));
    // Pieces are taken in pairs. Traced: "PFX|*.pfx;*.p12||" splits into "PFX", "*.pfx;*.p12", "",
    // "". The first pair gives "PFX (*.pfx *.p12)", and the empty name at piece 2 stops the loop.
    for (qsizetype i = 0; i + 1 < pieces.size(); i += 2) {
        if (pieces[i].isEmpty())
            break;
        QString patterns = pieces[i + 1];
        // Qt separates patterns with spaces; the table text separates them with semicolons.
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << pieces[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return filters;
}

CKxCertImportMgrDlg::CKxCertImportMgrDlg(QWidget* parent)
    : QDialog(parent), m_pathEdit(named(new QLineEdit(this), "pfxPathEdit", IDC_FILE_PATH)),
      m_browseButton(named(new QPushButton(this), "browseButton", IDC_BROWSE)),
      m_passwordLabel(named(new QLabel(this), "pfxPasswordLabel", IDC_PASSWORD_LABEL)),
      m_passwordEdit(named(new CSecureEditEx(this), "pfxPasswordEdit", IDC_PASSWORD)),
      m_customNameCheck(named(new QCheckBox(this), "customNameCheck", IDC_CUSTOM_NAME)),
      m_okButton(named(new QPushButton(this), "importOkButton", IDC_OK)),
      m_cancelButton(named(new QPushButton(this), "importCancelButton", IDC_CANCEL)) {
    setObjectName(QStringLiteral("certImportDialog"));
    setProperty("controlId", IDD);
    setWindowTitle(text(textid::ImportTitle));
    setWindowIcon(QIcon(QStringLiteral(":/icons/141.png")).pixmap(50, 50));

    m_browseButton->setText(text(textid::ImportSelectFile));
    m_passwordLabel->setText(text(textid::ImportPassword));
    // The buddy lets the label's mnemonic move focus into the password edit.
    m_passwordLabel->setBuddy(m_passwordEdit);
    m_customNameCheck->setText(text(textid::CustomContainerName));
    m_okButton->setText(text(textid::ImportOk));
    m_cancelButton->setText(text(textid::ImportCancel));
    m_okButton->setDefault(true);
    m_pathEdit->setAccessibleName(text(textid::ImportSelectFile));
    m_passwordEdit->setAccessibleName(text(textid::ImportPassword));

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_pathEdit, 0, 0, 1, 2);
    grid->addWidget(m_browseButton, 0, 2);
    grid->addWidget(m_passwordLabel, 1, 0);
    grid->addWidget(m_passwordEdit, 1, 1, 1, 2);
    grid->addWidget(m_customNameCheck, 2, 0, 1, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_okButton);
    buttons->addWidget(m_cancelButton);
    grid->addLayout(buttons, 3, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    setMinimumWidth(420);

    connect(m_browseButton, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_okButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

CKxCertImportMgrDlg::~CKxCertImportMgrDlg() {
    // Wipes the edit on destruction as well, whichever way the dialog was closed.
    m_passwordEdit->ClearSecureText();
}

void CKxCertImportMgrDlg::OnBrowse() {
    QFileDialog dialog(this, text(textid::ToolTitle));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setDefaultSuffix(QStringLiteral("pfx"));
    dialog.setNameFilters(FileDialogFilters(LookupText(textid::ImportFileFilter)));
    // A cancelled file dialog or an empty selection leaves the path edit as it was.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    m_pathEdit->setText(dialog.selectedFiles().constFirst());
}

void CKxCertImportMgrDlg::OnOK() {
    m_filePath = m_pathEdit->text().toStdString();
    // The secure text is copied into a SecretText and then freed, and the edit is wiped at once; a
    // null result becomes an empty password.
    char* secret = m_passwordEdit->GetSecureText();
    m_password = SecretText(secret != nullptr ? secret : "");
    CSecureEditEx::FreeSecureText(secret);
    m_passwordEdit->ClearSecureText();
    m_customName = m_customNameCheck->isChecked();
    // Nothing is checked here, so an empty path or password still closes with OK; the import steps
    // report the problem.
    accept();
}

void CKxCertImportMgrDlg::OnCancel() {
    reject();
}

void CKxCertImportMgrDlg::reject() {
    // Escape and the window's close button end here too.
    m_passwordEdit->ClearSecureText();
    QDialog::reject();
}

} // namespace kx
