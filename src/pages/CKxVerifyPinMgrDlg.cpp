// The shared PIN prompt and the PIN question of token writes.
#include "pages/CKxVerifyPinMgrDlg.h"

#include "controls/CSecureEditEx.h"
#include "controls/CXKeyboard.h"
#include "controls/KeyboardTarget.h"
#include "controls/MessageBoxes.h"
#include "controls/ProgramIcon.h"
#include "controls/SecretWipe.h"
#include "text/PinTextRule.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"
#include "token/TokenApi.h"

#include <QCheckBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>

namespace kx {

namespace {

// Log category for the prompt; at its default threshold the info line about a removed token is
// hidden unless the category is enabled, while warnings still show.
Q_LOGGING_CATEGORY(lcPrompt, "kx.ui", QtWarningMsg)

// The prompt's size without the keyboard, and its controls' places.
constexpr int kPromptWidth = 260;
// Height of the prompt with the keyboard hidden: the buttons start at kButtonTop 80 and are 26
// high, so they end at 106 and leave a 10-pixel margin.
constexpr int kPromptHeight = 116;
// initialise moves both buttons back to this row, which undoes the downward shift that showing the
// keyboard applied.
constexpr int kButtonTop = 80;

// Process-wide, because there is one prompt: onKeyboardToggled stores the width here on show and
// restores it on hide. It stays 0 until the keyboard has been shown once.
int g_savedPromptWidth = 0;

// Sets the object name and the numeric control id as the dynamic "controlId" property, then
// returns the same pointer so the call fits in member initialisers.
template <typename W> W* named(W* widget, const char* name, int controlId) {
    widget->setObjectName(QLatin1String(name));
    widget->setProperty("controlId", controlId);
    return widget;
}

QString qtText(uint32_t id) {
    return QString::fromStdString(LookupText(id));
}

// The prompt's on-screen keyboard at its own size, created hidden; with the
// keyboard target 7 it types into `edit`.
CXKeyboard* createKeyboard(QWidget* prompt, CSecureEditEx* edit) {
    // The keyboard is a child of the prompt, so Qt deletes it with the prompt. It is tagged with
    // the keyboard's own IDD.
    auto* keyboard = named(new CXKeyboard(-1, -1, "Keyboard", "Show text", prompt),
                           "promptKeyboard", CXKeyboard::IDD);
    keyboard->SetTargetField(kTargetPrompt, edit);
    // onKeyboardToggled reads this width and height to grow the prompt, so the size must be fixed
    // before the first toggle.
    keyboard->resize(keyboard->sizeHint());
    keyboard->hide();
    return keyboard;
}

// These three statuses mean the handle, token or reader is gone. PromptVerifyUserPin then reports
// "no device" instead of building a retries message.
bool tokenGone(TK_RV status) {
    return status == TK_ERR_INVALID_HANDLE || status == TK_ERR_NO_TOKEN ||
           status == TK_ERR_NO_READER;
}

} // namespace

// The function-local static makes only the first call construct the dialog, and C++ makes that
// initialisation run once even when calls race.
CKxVerifyPinMgrDlg& CKxVerifyPinMgrDlg::Instance() {
    // Lives until the process ends, like the application object it needs.
    static auto* prompt = new CKxVerifyPinMgrDlg;
    return *prompt;
}

int CKxVerifyPinMgrDlg::savedPromptWidth() {
    return g_savedPromptWidth;
}

// The dialog is top-level (no parent) and modal. Members are built in declaration order, and
// m_keyboard comes after m_pinEdit, so createKeyboard receives an edit that already exists.
CKxVerifyPinMgrDlg::CKxVerifyPinMgrDlg()
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_label(named(new QLabel(this), "pinPromptLabel", IDC_LABEL)),
      m_pinEdit(named(new CSecureEditEx(this), "pinPromptEdit", IDC_PIN)),
      m_keyboardCheck(named(new QCheckBox(this), "pinPromptKeyboardCheck", IDC_KEYBOARD_CHECK)),
      m_ok(named(new QPushButton(this), "pinPromptOk", IDC_OK)),
      m_cancel(named(new QPushButton(this), "pinPromptCancel", IDC_CANCEL)),
      m_keyboard(createKeyboard(this, m_pinEdit)) {
    setObjectName(QStringLiteral("pinPrompt"));
    setProperty("controlId", IDD);
    setModal(true);
    // Fixed pixel layout: label at y 6, edit at 26, check box at 50 ending at 70. The keyboard,
    // when shown, goes just below at kKeyboardTop 72.
    m_label->setGeometry(10, 6, 240, 18);
    m_pinEdit->setGeometry(10, 26, 240, 22);
    m_keyboardCheck->setGeometry(10, 50, 240, 20);
    m_ok->setGeometry(40, kButtonTop, 80, 26);
    m_cancel->setGeometry(140, kButtonTop, 80, 26);
    // Kept so that initialise can shrink the prompt back to 260 by 116 on every run.
    m_baseSize = QSize(kPromptWidth, kPromptHeight);
    // As the default button, OK is triggered by Enter in the edit, which accepts the prompt.
    m_ok->setDefault(true);
    // Lets eventFilter see the edit's focus-in, where text typed on the on-screen keyboard is
    // moved into the PIN text.
    m_pinEdit->installEventFilter(this);

    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_keyboardCheck, &QCheckBox::clicked, this,
            [this](bool checked) { onKeyboardToggled(checked); });
    // Every change of the edit is copied into m_pinText, so enteredPin always reflects what was
    // typed on the real keyboard.
    connect(m_pinEdit, &QLineEdit::textChanged, this, [this] { onPinChanged(); });
}

void CKxVerifyPinMgrDlg::initialise() {
    setWindowIcon(ProgramIcon(kIconPin));
    setWindowTitle(qtText(textid::VerifyPinCaption));
    m_label->setText(qtText(textid::VerifyPinLabel));
    m_keyboardCheck->setText(qtText(textid::PromptSoftKeyboard));
    m_ok->setText(qtText(textid::PromptOk));
    m_cancel->setText(qtText(textid::PromptCancel));
    // Every prompt opens at its small size, box cleared, keyboard hidden.
    m_keyboardCheck->setChecked(false);
    m_keyboard->hide();
    // A fresh keyboard each prompt: keys relabelled for the shift state it keeps.
    m_keyboard->RelabelKeys(m_keyboard->shiftState() != 0);
    // setChecked does not emit clicked, so onKeyboardToggled does not run here. The buttons and
    // the size are therefore reset by hand, in case the last run ended with the keyboard shown.
    m_ok->move(m_ok->x(), kButtonTop);
    m_cancel->move(m_cancel->x(), kButtonTop);
    setFixedSize(m_baseSize);
    // The global target sends on-screen key presses to the prompt's edit and keyboardBuffer
    // instead of to a page's fields.
    KeyboardTarget = kTargetPrompt;
    // Clearing the edit triggers textChanged, so onPinChanged also copies the now empty text.
    m_pinEdit->SetSecureText(nullptr);
}

// Centres the dialog over the owner's top-level window when that window is visible, otherwise over
// the primary screen's free area, otherwise it keeps Qt's placement. It returns exec's result,
// Accepted or Rejected.
int CKxVerifyPinMgrDlg::runModal(QWidget* owner) {
    initialise();
    QWidget* window = owner ? owner->window() : nullptr;
    QRect area;
    if (window && window->isVisible())
        area = window->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    if (area.isValid()) {
        QRect frame = frameGeometry();
        frame.moveCenter(area.center());
        move(frame.topLeft());
    }
    return exec();
}

void CKxVerifyPinMgrDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Each time the dialog appears, both stored secrets are wiped before focus goes to the edit,
    // so nothing from an earlier question survives.
    WipeSecret(m_pinText);
    WipeSecret(m_keyboardBuffer);
    m_pinEdit->setFocus(Qt::OtherFocusReason);
}

bool CKxVerifyPinMgrDlg::eventFilter(QObject* watched, QEvent* event) {
    // On the edit's focus-in, pending on-screen keyboard text becomes the PIN text and the buffer
    // is emptied. The event is still passed on, not consumed.
    if (watched == m_pinEdit && event->type() == QEvent::FocusIn && !m_keyboardBuffer.empty()) {
        AssignSecret(m_pinText, m_keyboardBuffer.c_str());
        WipeSecret(m_keyboardBuffer);
    }
    return QDialog::eventFilter(watched, event);
}

void CKxVerifyPinMgrDlg::onPinChanged() {
    // The copy from GetSecureText is handed back through FreeSecureText as soon as it has been
    // assigned.
    char* text = m_pinEdit->GetSecureText();
    AssignSecret(m_pinText, text);
    CSecureEditEx::FreeSecureText(text);
}

void CKxVerifyPinMgrDlg::onKeyboardToggled(bool shown) {
    // Example with a 400 by 200 keyboard: 260 by 116 grows to 420 by 316 and the buttons move from
    // y 80 to 280. Unchecking restores width 260 and height 316 − 200 = 116, with the buttons back
    // at 80.
    const int kW = m_keyboard->width();
    const int kH = m_keyboard->height();
    if (shown) {
        g_savedPromptWidth = width();
        setFixedSize(kW + 20, height() + kH);
        m_keyboard->setGeometry(kKeyboardLeft, kKeyboardTop, kW, kH);
        m_keyboard->show();
        m_keyboard->setEnabled(true);
        m_ok->move(m_ok->x(), m_ok->y() + kH);
        m_cancel->move(m_cancel->x(), m_cancel->y() + kH);
    } else {
        setFixedSize(g_savedPromptWidth, height() - kH);
        m_keyboard->hide();
        m_ok->move(m_ok->x(), m_ok->y() - kH);
        m_cancel->move(m_cancel->x(), m_cancel->y() - kH);
    }
}

const std::string& CKxVerifyPinMgrDlg::enteredPin() const {
    // The keyboard buffer wins while it holds text, that is, while on-screen keys have not yet
    // been moved into m_pinText by a focus-in.
    return m_keyboardBuffer.empty() ? m_pinText : m_keyboardBuffer;
}

void CKxVerifyPinMgrDlg::forgetPin() {
    WipeSecret(m_pinText);
    WipeSecret(m_keyboardBuffer);
    m_pinEdit->SetSecureText(nullptr);
    // The edit's change notice copied the (now empty) text again.
    WipeSecret(m_pinText);
}

// Checks run in order: more than 63 characters, empty, the local text rule, then the token. A
// 64-character PIN gets PinTooLong and the token is never called. retries starts at 0, so a
// refusal that leaves it untouched is reported as PinLocked.
bool PromptVerifyUserPin(FunctionTable& table, TK_HANDLE device, uint32_t wrongPinTextId,
                         uint32_t wrongPinKey, QWidget* owner) {
    CKxVerifyPinMgrDlg& prompt = CKxVerifyPinMgrDlg::Instance();
    if (prompt.runModal(owner) != QDialog::Accepted) {
        // A cancelled prompt still wipes whatever was typed.
        prompt.forgetPin();
        return false;
    }

    // The PIN is checked and sent, then forgotten before any message holds the
    // screen.
    const std::string& pin = prompt.enteredPin();
    std::string message;
    bool accepted = false;
    if (pin.size() > 63) {
        message = LookupText(textid::PinTooLong);
    } else if (pin.empty()) {
        message = LookupText(textid::PromptPinEmpty);
    } else if (CheckPinText(pin, owner)) {
        uint8_t retries = 0;
        const TK_RV status = TokenApi(table).VerifyUserPin(device, pin.c_str(), &retries);
        if (status == TK_OK) {
            accepted = true;
        } else if (tokenGone(status)) {
            // A token pulled while the prompt was open is no locked PIN.
            qCInfo(lcPrompt, "PIN check: the token is gone (status 0x%08X)", status);
            message = LookupText(textid::NoDevice);
        } else if (retries == 0) {
            message = LookupText(textid::PinLocked);
        } else {
            // The wrong-PIN text is looked up with its override key, and the remaining retries are
            // filled in; with 2 left, the shown text carries 2.
            message = FormatNumbers(LookupText(wrongPinTextId, wrongPinKey), {retries});
        }
    }
    // `pin` refers to storage that is wiped here, so it must not be read after this line.
    prompt.forgetPin();
    if (!message.empty())
        ShowTransientMessage(message, owner);
    return accepted;
}

bool PromptVerifyUserPin(TK_HANDLE device, uint32_t wrongPinTextId, uint32_t wrongPinKey,
                         QWidget* owner) {
    // Same question, using the process-wide function table from GetFunctionTable.
    return PromptVerifyUserPin(GetFunctionTable(), device, wrongPinTextId, wrongPinKey, owner);
}

} // namespace kx
