// The PIN page (third page of the main window): the user PIN of a token
// application changed from the old, the new and the confirmation PIN, typed on
// the real keyboard or on the window's on-screen keyboard.
#pragma once

#include "token/TkApi.h"

#include <QWidget>

#include <cstdint>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace kx {

class CSecureEditEx;
class CXKeyboard;
class DeviceMonitor;
struct FunctionTable;

class CKxPinMgrDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int IDD = 136;
    static constexpr int IDC_HEADING = 1057;
    static constexpr int IDC_GROUP = 1058;
    static constexpr int IDC_OLD_CAPTION = 1059;
    static constexpr int IDC_NEW_CAPTION = 1060;
    static constexpr int IDC_CONFIRM_CAPTION = 1061;
    static constexpr int IDC_APP_CAPTION = 1092;
    static constexpr int IDC_OLD_PIN = 1018;
    static constexpr int IDC_NEW_PIN = 1009;
    static constexpr int IDC_CONFIRM_PIN = 1010;
    static constexpr int IDC_KEYBOARD_CHECK = 1038;
    static constexpr int IDC_MODIFY = 1011;
    static constexpr int IDC_APPLICATION = 1028;
    // Configuration string that names the application whose PIN is changed;
    // "0" lists the token's applications instead.
    static constexpr uint32_t kApplicationChoiceText = 65529;

    // The page changes PINs of the current token of `monitor` through `table`.
    CKxPinMgrDlg(DeviceMonitor& monitor, FunctionTable& table, QWidget* parent = nullptr);
    ~CKxPinMgrDlg() override;

    // The window's on-screen keyboard, shown while the check box is set; with
    // keyboard targets 1, 2 and 3 it types into the old, new and confirmation
    // fields.
    void setKeyboard(CXKeyboard* keyboard);

    // The page's own show and hide: both refresh the page.
    virtual void showPage(bool show);
    // Command 1011.
    virtual void OnModify();

    // The fields by keyboard target (1 old, 2 new, 3 confirmation); null for
    // any other value. The keyboard types into the buffer and the edit.
    CSecureEditEx* targetEdit(int target) const;
    std::string* keyboardBuffer(int target);
    TK_HANDLE deviceHandle() const { return m_device; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void fillApplications();
    void setInputsEnabled(bool enabled);
    void onKeyboardBox(bool checked);
    void onFieldFocused(int controlId);
    void onFieldChanged(int controlId);
    void resetNewFields();
    int fieldIndex(int controlId) const;

    DeviceMonitor& m_monitor;
    FunctionTable& m_table;
    QLabel* m_heading;
    QLabel* m_group;
    QComboBox* m_applications;
    CSecureEditEx* m_edits[3];
    QCheckBox* m_keyboardCheck;
    QPushButton* m_modify;
    CXKeyboard* m_keyboard = nullptr;

    std::string m_pinTexts[3];
    std::string m_keyboardBuffers[3];
    TK_HANDLE m_device = 0;
    int m_lastFocused = -1;
    std::string m_applicationName;
};

} // namespace kx
