// The container-name dialog of the import: the user names the target container;
// a name is refused when it is empty or when that container already holds a
// certificate of the kind the file's key would take.
#pragma once

#include "monitor/PfxImport.h"
#include "text/SecretText.h"
#include "token/TkApi.h"

#include <QDialog>

#include <string>

class QLineEdit;
class QPushButton;

namespace kx {

struct FunctionTable;

class CKxCertImportConNameDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int IDD = 103;
    static constexpr int IDC_NAME = 1005;
    static constexpr int IDOK = 1;
    static constexpr int IDCANCEL = 2;

    // `containers` are the token's, as the import listed them; the file and a copy
    // of its password are what the check opens.
    CKxCertImportConNameDlg(FunctionTable& table, TK_HANDLE device,
                            const PfxImport::Containers& containers, const std::string& filePath,
                            const SecretText& password, QWidget* parent = nullptr);

    const std::string& containerName() const { return m_containerName; }

    // OK (1): checks the name; the dialog stays open on a refusal.
    void OnOK();
    // Cancel (2): empties the name and closes with Cancel.
    void OnCancel();

protected:
    void reject() override;

private:
    QLineEdit* m_nameEdit;
    QPushButton* m_okButton;
    QPushButton* m_cancelButton;

    std::string m_containerName;
    PfxImport m_import;
    PfxImport::Containers m_containers;
    std::string m_filePath;
    SecretText m_password;
};

} // namespace kx
