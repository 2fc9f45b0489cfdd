// The import dialog of the certificate page: the PKCS #12 file (typed, or picked
// with the desktop's file dialog), its password in a secure edit, and whether the
// user names the target container.
#pragma once

#include "text/SecretText.h"

#include <QDialog>
#include <QStringList>

#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kx {

class CSecureEditEx;

// The file-type filter of a table text in the "name|pattern|name|pattern||" form
// as Qt name filters ("name (pattern)"); an odd piece at the end is dropped.
QStringList FileDialogFilters(const std::string& tableFilter);

class CKxCertImportMgrDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int IDD = 153;
    static constexpr int IDC_FILE_PATH = 1029;
    static constexpr int IDC_PASSWORD = 1009;
    static constexpr int IDC_CUSTOM_NAME = 1007;
    static constexpr int IDC_BROWSE = 1068;
    static constexpr int IDC_PASSWORD_LABEL = 1070;
    static constexpr int IDC_OK = 1071;
    static constexpr int IDC_CANCEL = 1072;

    explicit CKxCertImportMgrDlg(QWidget* parent = nullptr);
    ~CKxCertImportMgrDlg() override;

    // What OK took from the controls (nothing is validated there).
    const std::string& filePath() const { return m_filePath; }
    const SecretText& password() const { return m_password; }
    bool customName() const { return m_customName; }
    // Hands the password over; the dialog keeps no copy.
    SecretText takePassword() { return std::move(m_password); }

    // Browse (1068): the desktop's file dialog; the chosen path goes into the
    // path edit.
    void OnBrowse();
    // OK (1071): takes path, password and check box, wipes the edit, closes with OK.
    void OnOK();
    // Cancel (1072): wipes the edit and closes with Cancel.
    void OnCancel();

    CSecureEditEx* passwordEdit() const { return m_passwordEdit; }

protected:
    void reject() override;

private:
    QLineEdit* m_pathEdit;
    QPushButton* m_browseButton;
    QLabel* m_passwordLabel;
    CSecureEditEx* m_passwordEdit;
    QCheckBox* m_customNameCheck;
    QPushButton* m_okButton;
    QPushButton* m_cancelButton;

    std::string m_filePath;
    SecretText m_password;
    bool m_customName = false;
};

} // namespace kx
