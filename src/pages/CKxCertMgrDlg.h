// The certificate page (second page of the main window): the certificates of
// the current token with kind, subject, issuer and validity, the application
// and container of the selected one, the viewer, and the commands Delete,
// Download and Import, whose buttons stay hidden. The page keeps what it read
// and reads the token again only when the token changed or went stale.
#pragma once

#include "cert/CertRecord.h"
#include "token/TkApi.h"

#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace kx {

class DeviceMonitor;
struct FunctionTable;

class CKxCertMgrDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int IDD = 140;
    static constexpr int IDC_HEADING = 1066;
    static constexpr int IDC_GROUP = 1067;
    static constexpr int IDC_LIST = 1004;
    static constexpr int IDC_DETAIL = 1030;
    static constexpr int IDC_VIEW = 4;
    static constexpr int IDC_IMPORT = 1026;
    static constexpr int IDC_DELETE = 3;
    static constexpr int IDC_DOWNLOAD = 1027;
    static constexpr uint32_t kNoSelection = 255;

    CKxCertMgrDlg(DeviceMonitor& monitor, FunctionTable& table, QWidget* parent = nullptr);

    // The show-window notification: the page reloads when its token changed or
    // went stale, whatever the flag says.
    virtual void OnShowWindow(bool show, uint32_t status);
    // Drops the list and the device the page showed (a token was removed).
    virtual void ResetCertPage();

    // Commands of the buttons.
    virtual void OnView();
    virtual void OnDelete();
    virtual void OnDownload();
    virtual void OnImport();

    TK_HANDLE pageDevice() const { return m_pageDevice; }
    uint32_t selectedIndex() const { return m_selectedIndex; }
    const std::vector<CertRecord>& certList() const { return m_certList; }

protected:
    // The import of a PKCS #12 file into a container of the page's token, run by
    // OnImport: the import dialogs, the write, and the new records appended to
    // the page's list.
    virtual void runPfxImport();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int RefreshCertPage(bool reload, TK_HANDLE device);
    void UpdateSelection();
    void onSelectionNotice(int index);
    void setDetail(const std::string& text);

    DeviceMonitor& m_monitor;
    FunctionTable& m_table;
    QLabel* m_heading;
    QGroupBox* m_group;
    QTableWidget* m_list;
    QPlainTextEdit* m_detail;
    QPushButton* m_view;
    QPushButton* m_import;
    QPushButton* m_delete;
    QPushButton* m_download;

    TK_HANDLE m_pageDevice = 0;
    uint32_t m_selectedIndex = kNoSelection;
    std::vector<CertRecord> m_certList;
    bool m_filling = false;
};

} // namespace kx
