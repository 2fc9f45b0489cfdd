// The device information page (first page of the main window): label, serial,
// kind, total and free size and maker of the current token, read afresh at each
// show-window notification, and the rename of the token's label.
#pragma once

#include "monitor/DeviceInfoReader.h"
#include "token/TkApi.h"

#include <QWidget>

#include <cstdint>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kx {

class DeviceMonitor;
struct FunctionTable;

class CKxKeyInfoMgrDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int IDD = 137;

    // Controls.
    static constexpr int IDC_HEADING = 1041;
    static constexpr int IDC_LABEL_CAPTION = 1042;
    static constexpr int IDC_SERIAL_CAPTION = 1043;
    static constexpr int IDC_TYPE_CAPTION = 1044;
    static constexpr int IDC_TOTAL_CAPTION = 1045;
    static constexpr int IDC_FREE_CAPTION = 1046;
    static constexpr int IDC_MANUFACTURER_CAPTION = 1048;
    static constexpr int IDC_LABEL = 1020;
    static constexpr int IDC_TYPE = 1021;
    static constexpr int IDC_SERIAL = 1007;
    static constexpr int IDC_TOTAL_SIZE = 1022;
    static constexpr int IDC_FREE_SIZE = 1023;
    static constexpr int IDC_MANUFACTURER = 1012;
    static constexpr int IDC_MODIFY = 1014;

    // The page reads the current token of `monitor` through `table`; the window
    // that owns the page hands both in.
    CKxKeyInfoMgrDlg(DeviceMonitor& monitor, FunctionTable& table, QWidget* parent = nullptr);

    // The show-window notification: the page reads the current token afresh
    // whatever the flag says. Showing or hiding the page sends one by itself.
    virtual void OnShowWindow(bool show, uint32_t status);

    // Command 1014: writes the label edit's text to the token.
    virtual void OnModify();

    TK_HANDLE deviceHandle() const { return m_deviceHandle; }
    uint32_t typeCode() const { return m_info.typeCode; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void setEditing(bool enabled);
    void clearValues();

    DeviceMonitor& m_monitor;
    FunctionTable& m_table;
    QLabel* m_heading;
    QLineEdit* m_labelEdit;
    QLineEdit* m_typeField;
    QLineEdit* m_serialField;
    QLineEdit* m_totalSizeField;
    QLineEdit* m_freeSizeField;
    QLineEdit* m_manufacturerField;
    QPushButton* m_modifyButton;

    TK_HANDLE m_deviceHandle = 0;
    std::string m_labelEditText; // the label edit's text as last taken for a rename
    DeviceInfo m_info;           // what the last refresh read (type code kept across reads)
    bool m_shownToParent = false;
};

} // namespace kx
