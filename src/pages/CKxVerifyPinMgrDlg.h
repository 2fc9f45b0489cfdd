// The PIN prompt that token writes open when the token wants the user PIN
// verified first: one process-wide dialog, run modally for each question, with
// a secure PIN edit and an on-screen keyboard area shown by its check box.
#pragma once

#include "controls/CXKeyboard.h"
#include "token/TkApi.h"

#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kx {

class CSecureEditEx;
struct FunctionTable;

class CKxVerifyPinMgrDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int IDD = 145;
    static constexpr int IDC_LABEL = 1084;
    static constexpr int IDC_PIN = 1005;
    static constexpr int IDC_KEYBOARD_CHECK = 1007;
    static constexpr int IDC_OK = 1006;
    static constexpr int IDC_CANCEL = 1083;
    // Where the keyboard sits in the prompt when it is shown.
    static constexpr int kKeyboardLeft = 8;
    static constexpr int kKeyboardTop = 72;

    // The process-wide prompt, made on first use (after the application object).
    static CKxVerifyPinMgrDlg& Instance();

    // The modal run: a fresh prompt (empty PIN, keyboard hidden), centred over
    // `owner` when given.
    int runModal(QWidget* owner);

    // The PIN the user gave: the keyboard buffer when it holds text, else the
    // PIN text. Wiped by forgetPin.
    const std::string& enteredPin() const;
    // Wipes the PIN text, the keyboard buffer and the edit.
    void forgetPin();

    // What the on-screen keyboard types into while the keyboard target is 7.
    std::string& keyboardBuffer() { return m_keyboardBuffer; }
    CSecureEditEx* pinEdit() const { return m_pinEdit; }
    // The prompt's on-screen keyboard, shown by the check box.
    CXKeyboard* keyboardArea() const { return m_keyboard; }

    // The width the prompt had before the keyboard was last shown.
    static int savedPromptWidth();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CKxVerifyPinMgrDlg();
    void initialise();
    void onKeyboardToggled(bool shown);
    void onPinChanged();

    QLabel* m_label;
    CSecureEditEx* m_pinEdit;
    QCheckBox* m_keyboardCheck;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    CXKeyboard* m_keyboard;
    QSize m_baseSize;

    std::string m_pinText;
    std::string m_keyboardBuffer;
};

// Asks for the user PIN of `device` and verifies it on the token through
// `table`. True when the token accepted the PIN; false when the user cancelled,
// a local rule was broken or the token refused the PIN (the reason has been
// shown, over `owner`; a refusal with text `wrongPinTextId`, override key
// `wrongPinKey`, formatted with the retries left).
bool PromptVerifyUserPin(FunctionTable& table, TK_HANDLE device, uint32_t wrongPinTextId,
                         uint32_t wrongPinKey, QWidget* owner);
// The same through the process-wide function table.
bool PromptVerifyUserPin(TK_HANDLE device, uint32_t wrongPinTextId, uint32_t wrongPinKey,
                         QWidget* owner);

} // namespace kx
