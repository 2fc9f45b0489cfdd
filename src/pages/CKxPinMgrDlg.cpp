// The PIN page: change of the user PIN of a token application.
#include "pages/CKxPinMgrDlg.h"

#include "controls/CSecureEditEx.h"
#include "controls/CXKeyboard.h"
#include "controls/KeyboardTarget.h"
#include "controls/MessageBoxes.h"
#include "controls/SecretWipe.h"
#include "monitor/DeviceMonitor.h"
#include "text/PinTextRule.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"
#include "token/MiddlewareText.h"
#include "token/NameList.h"
#include "token/TokenApi.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace kx {

namespace {

// Logs from this category at warning level and above by default, so the qCInfo about an unopened
// application stays silent unless the category's rules are changed.
Q_LOGGING_CATEGORY(lcPinPage, "kx.ui", QtWarningMsg)

// The field that had the focus when the page was last hidden (0: none yet).
int g_lastFocusedWhileHidden = 0;

// Shown when the new PIN equals the old one, in every language.
constexpr const char* kSamePinText = "\xE6\x96\xB0\xE6\x97\xA7\xE5\xAF\x86\xE7\xA0\x81\xE7\x9B"
                                     "\xB8\xE5\x90\x8C";

// The order matches m_edits, so index i means the same field in both: 0 old PIN, 1 new PIN, 2
// confirmation.
constexpr int kFieldIds[3] = {CKxPinMgrDlg::IDC_OLD_PIN, CKxPinMgrDlg::IDC_NEW_PIN,
                              CKxPinMgrDlg::IDC_CONFIRM_PIN};

// Each control gets an object name and a "controlId" property, so it can be found by either.
template <typename W> W* named(W* widget, const char* name, int controlId) {
    widget->setObjectName(QLatin1String(name));
    widget->setProperty("controlId", controlId);
    return widget;
}

QString qtText(uint32_t id) {
    return QString::fromStdString(LookupText(id));
}

// Letter case ignored for ASCII letters only; the bytes of other characters
// must match exactly, so no multi-byte sequence is ever folded apart.
bool sameIgnoringCase(const char* a, const char* b) {
    // Only 'A' to 'Z' are lowered, e.g. 'Q' becomes 'q'; bytes of 0x80 and above pass through
    // unchanged.
    auto fold = [](unsigned char c) {
        return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    for (; *a && *b; ++a, ++b)
        if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b)))
            return false;
    // True only when both texts end together: "ab" against "abc" stops with *a at the terminator
    // and *b at 'c', so the result is false.
    return *a == *b;
}

// The three real texts of one Modify, wiped and freed whatever way it ends.
struct SecureTexts {
    // The three pointers start null, so an early return after fetching only some texts still frees
    // just the ones fetched.
    char* text[3] = {};
    ~SecureTexts() { wipe(); }
    // Resetting each pointer after freeing lets OnModify call wipe early and the destructor run it
    // again without freeing the same text twice.
    void wipe() {
        for (char*& t : text) {
            CSecureEditEx::FreeSecureText(t);
            t = nullptr;
        }
    }
};

} // namespace

// Every control is a child of the page; the edits, checkbox, button and combo stay disabled until
// refresh finds a device.
CKxPinMgrDlg::CKxPinMgrDlg(DeviceMonitor& monitor, FunctionTable& table, QWidget* parent)
    : QWidget(parent), m_monitor(monitor), m_table(table),
      m_heading(named(new QLabel(this), "pinHeading", IDC_HEADING)),
      m_group(named(new QLabel(this), "pinGroup", IDC_GROUP)),
      m_applications(named(new QComboBox(this), "applicationCombo", IDC_APPLICATION)),
      m_edits{named(new CSecureEditEx(this), "oldPinEdit", IDC_OLD_PIN),
              named(new CSecureEditEx(this), "newPinEdit", IDC_NEW_PIN),
              named(new CSecureEditEx(this), "confirmPinEdit", IDC_CONFIRM_PIN)},
      m_keyboardCheck(named(new QCheckBox(this), "pinKeyboardCheck", IDC_KEYBOARD_CHECK)),
      m_modify(named(new QPushButton(this), "pinModifyButton", IDC_MODIFY)) {
    setObjectName(QStringLiteral("pinPage"));
    setProperty("controlId", IDD);

    m_heading->setText(qtText(textid::PinHeading));
    m_group->setText(qtText(textid::ChangePinGroup));
    m_keyboardCheck->setText(qtText(textid::PageSoftKeyboard));
    m_modify->setText(qtText(textid::PinModify));
    // Without this, a focused Modify button could become the default button of an enclosing dialog
    // and be pressed by Enter.
    m_modify->setAutoDefault(false);

    auto* grid = new QGridLayout;
    struct Row {
        const char* name;
        int id;
        uint32_t text;
        QWidget* field;
    };
    const Row rows[] = {
        {"oldPinCaption", IDC_OLD_CAPTION, textid::OldPinCaption, m_edits[0]},
        {"newPinCaption", IDC_NEW_CAPTION, textid::NewPinCaption, m_edits[1]},
        {"confirmPinCaption", IDC_CONFIRM_CAPTION, textid::ConfirmPinCaption, m_edits[2]},
        {"applicationCaption", IDC_APP_CAPTION, textid::ApplicationCaption, m_applications},
    };
    int line = 0;
    for (const Row& row : rows) {
        auto* caption = named(new QLabel(this), row.name, row.id);
        caption->setText(qtText(row.text));
        caption->setBuddy(row.field);
        grid->addWidget(caption, line, 0);
        grid->addWidget(row.field, line, 1);
        ++line;
    }
    // The keyboard checkbox and Modify sit under the four caption rows, in the value column.
    grid->addWidget(m_keyboardCheck, line, 1);
    grid->addWidget(m_modify, line + 1, 1, Qt::AlignRight);
    grid->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_heading);
    layout->addWidget(m_group);
    layout->addLayout(grid);
    layout->addStretch();

    // The filter catches focus for onFieldFocused; each edit's change handler gets that field's
    // control id captured.
    for (int i = 0; i < 3; ++i) {
        m_edits[i]->installEventFilter(this);
        const int id = kFieldIds[i];
        connect(m_edits[i], &QLineEdit::textChanged, this, [this, id] { onFieldChanged(id); });
    }
    connect(m_keyboardCheck, &QCheckBox::clicked, this, [this](bool on) { onKeyboardBox(on); });
    connect(m_modify, &QPushButton::clicked, this, [this] { OnModify(); });
    setInputsEnabled(false);
}

// Clears the cached PIN copies and soft-keyboard buffers of all three fields when the page goes
// away.
CKxPinMgrDlg::~CKxPinMgrDlg() {
    for (int i = 0; i < 3; ++i) {
        WipeSecret(m_pinTexts[i]);
        WipeSecret(m_keyboardBuffers[i]);
    }
}

// Any id outside kFieldIds gives -1, e.g. the initial 0 of g_lastFocusedWhileHidden.
int CKxPinMgrDlg::fieldIndex(int controlId) const {
    for (int i = 0; i < 3; ++i)
        if (kFieldIds[i] == controlId)
            return i;
    return -1;
}

// Target numbers map to edits as target minus one; anything out of range yields null.
CSecureEditEx* CKxPinMgrDlg::targetEdit(int target) const {
    return target >= kTargetOldPin && target <= kTargetConfirmPin ? m_edits[target - 1] : nullptr;
}

std::string* CKxPinMgrDlg::keyboardBuffer(int target) {
    return target >= kTargetOldPin && target <= kTargetConfirmPin ? &m_keyboardBuffers[target - 1]
                                                                  : nullptr;
}

// Hiding stores the focused field in the global; a later show puts focus back there only when that
// field still holds text, otherwise refresh leaves it on the old PIN.
void CKxPinMgrDlg::showPage(bool show) {
    if (show) {
        setVisible(true);
        refresh();
        if (m_keyboardCheck->isChecked() && m_keyboard) {
            m_keyboard->show();
            m_keyboard->setEnabled(true);
        }
        const int i = fieldIndex(g_lastFocusedWhileHidden);
        if (i >= 0 && m_edits[i]->secureLength() > 0)
            m_edits[i]->setFocus(Qt::OtherFocusReason);
    } else {
        g_lastFocusedWhileHidden = m_lastFocused;
        refresh();
        setVisible(false);
    }
}

// The application name shown is kept before the combo is emptied and refilled; with no current
// device every input is disabled.
void CKxPinMgrDlg::refresh() {
    m_applicationName = m_applications->currentText().toStdString();
    m_edits[0]->setFocus(Qt::OtherFocusReason);
    m_device = m_monitor.CurrentDevice();
    m_applications->clear();
    m_applications->setCurrentIndex(0);
    if (m_device == 0) {
        setInputsEnabled(false);
        return;
    }
    fillApplications();
    setInputsEnabled(true);
}

// Each reader that accepts a connection replaces the previous one, which is disconnected. For
// readers A (no token), B and C, B is connected, then closed when C connects, and the application
// list comes from C.
void CKxPinMgrDlg::fillApplications() {
    const TokenApi api(m_table);
    const NameList readers = NameList::Readers(m_table, 260);
    if (readers.status != TK_OK) {
        qCWarning(lcPinPage, "PIN page: no reader list (status 0x%08X)", readers.status);
        return;
    }
    // Readers without a token are passed over: the reader list names every
    // reader, also the empty ones, while the application list is that of the
    // last token found. Any other refusal ends the walk with an empty list.
    TK_HANDLE last = 0;
    for (const std::string& reader : readers.names) {
        TK_HANDLE handle = 0;
        const TK_RV rv = api.ConnectDev(reader.c_str(), &handle);
        if (rv == TK_ERR_NO_TOKEN)
            continue;
        if (rv != TK_OK) {
            qCWarning(lcPinPage, "PIN page: reader '%s' refuses a connection (status 0x%08X)",
                      reader.c_str(), rv);
            if (last)
                api.DisConnectDev(last);
            return;
        }
        // Earlier connections are closed rather than left open.
        if (last)
            api.DisConnectDev(last);
        last = handle;
    }
    if (!last)
        return;
    // A looked-up text of "0" means the applications are read from the token; any other text is
    // itself the only entry.
    const std::string choice = LookupText(kApplicationChoiceText);
    if (choice == "0") {
        char names[260] = {};
        uint32_t namesSize = sizeof names;
        uint32_t namesCount = 0;
        // The returned status is not checked; the names come back in one buffer that is split into
        // combo entries.
        api.EnumApplication(last, names, &namesSize, &namesCount);
        for (const std::string& name : SplitMultiString(names, sizeof names))
            m_applications->addItem(QString::fromStdString(name));
    } else {
        m_applications->addItem(QString::fromStdString(choice));
    }
    m_applications->setCurrentIndex(0);
    // The last connection, kept open for the enumeration, is closed here.
    api.DisConnectDev(last);
}

void CKxPinMgrDlg::setInputsEnabled(bool enabled) {
    for (QWidget* w : {static_cast<QWidget*>(m_edits[0]), static_cast<QWidget*>(m_edits[1]),
                       static_cast<QWidget*>(m_edits[2]), static_cast<QWidget*>(m_keyboardCheck),
                       static_cast<QWidget*>(m_modify), static_cast<QWidget*>(m_applications)})
        w->setEnabled(enabled);
}

// Binds each keyboard target to its edit; a null keyboard makes the keyboard checkbox and showPage
// do nothing with it.
void CKxPinMgrDlg::setKeyboard(CXKeyboard* keyboard) {
    m_keyboard = keyboard;
    if (!m_keyboard)
        return;
    for (int target = kTargetOldPin; target <= kTargetConfirmPin; ++target)
        m_keyboard->SetTargetField(target, m_edits[target - kTargetOldPin]);
}

void CKxPinMgrDlg::onKeyboardBox(bool checked) {
    if (!m_keyboard)
        return;
    if (!checked) {
        m_keyboard->hide();
        return;
    }
    m_keyboard->show();
    m_keyboard->setEnabled(true);
    // A keyboard that comes up shows a fresh digit order.
    m_keyboard->RelabelKeys(m_keyboard->shiftState() != 0);
}

// The filter is installed only on the three edits, so only their FocusIn events are watched.
bool CKxPinMgrDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        for (int i = 0; i < 3; ++i)
            if (watched == m_edits[i])
                onFieldFocused(kFieldIds[i]);
    }
    return QWidget::eventFilter(watched, event);
}

void CKxPinMgrDlg::onFieldFocused(int controlId) {
    const int i = fieldIndex(controlId);
    // The keyboard target is the field index plus one, the same numbering targetEdit and
    // keyboardBuffer use.
    KeyboardTarget = i + 1;
    m_lastFocused = controlId;
    // Text typed on the soft keyboard for this field is moved into the PIN copy, and the buffer is
    // wiped.
    if (!m_keyboardBuffers[i].empty()) {
        AssignSecret(m_pinTexts[i], m_keyboardBuffers[i].c_str());
        WipeSecret(m_keyboardBuffers[i]);
    }
}

// The edit hands out a temporary copy of its real text, which is freed once stored.
void CKxPinMgrDlg::onFieldChanged(int controlId) {
    const int i = fieldIndex(controlId);
    char* text = m_edits[i]->GetSecureText();
    AssignSecret(m_pinTexts[i], text);
    CSecureEditEx::FreeSecureText(text);
}

// Only the new and confirmation fields are emptied; the old PIN stays and focus goes to the new
// PIN.
void CKxPinMgrDlg::resetNewFields() {
    for (int i = 1; i < 3; ++i) {
        WipeSecret(m_keyboardBuffers[i]);
        m_edits[i]->SetSecureText(nullptr);
        WipeSecret(m_pinTexts[i]);
    }
    m_edits[1]->setFocus(Qt::OtherFocusReason);
}

// Checks run in order: empty, same as old, confirmation mismatch, then the PIN text rule; each
// refusal empties the new fields, and only a PIN passing all of them reaches the token.
void CKxPinMgrDlg::OnModify() {
    if (m_device == 0)
        return;
    m_applicationName = m_applications->currentText().toStdString();
    SecureTexts pins;
    for (int i = 0; i < 3; ++i) {
        pins.text[i] = m_edits[i]->GetSecureText();
        if (!pins.text[i]) {
            qCWarning(lcPinPage, "PIN page: no memory for a PIN");
            return;
        }
    }
    const char* oldPin = pins.text[0];
    const char* newPin = pins.text[1];
    const char* confirmPin = pins.text[2];

    // An empty old PIN sends focus back to it; an empty new PIN clears the new fields instead.
    if (!*oldPin || !*newPin) {
        ShowMessageAsync(this, LookupText(textid::PinEmpty));
        if (!*oldPin)
            m_edits[0]->setFocus(Qt::OtherFocusReason);
        else
            resetNewFields();
        return;
    }
    // The comparison ignores ASCII case, so "abc1" and "ABC1" count as the same PIN.
    if (sameIgnoringCase(oldPin, newPin)) {
        ShowMessageAsync(this, kSamePinText);
        resetNewFields();
        return;
    }
    if (!sameIgnoringCase(newPin, confirmPin)) {
        ShowMessageAsync(this, LookupText(textid::NewPinMismatch));
        resetNewFields();
        return;
    }
    // The rule check gets its own copy, wiped straight after, so only the SecureTexts hold the PIN
    // afterwards.
    std::string ruleCopy;
    AssignSecret(ruleCopy, newPin);
    const bool acceptable = CheckPinText(ruleCopy, this);
    WipeSecret(ruleCopy);
    if (!acceptable) {
        resetNewFields();
        return;
    }

    const TokenApi api(m_table);
    const std::string application =
        m_applications->itemText(m_applications->currentIndex()).toStdString();
    TK_HANDLE app = 0;
    const TK_RV opened = api.OpenApplication(m_device, application.c_str(), &app);
    if (opened != TK_OK) {
        // No application of that name: the token's own PIN entry takes the
        // device handle, so the change still reaches the token and its answer
        // is what the user sees.
        qCInfo(lcPinPage, "PIN page: application '%s' not opened (status 0x%08X)",
               application.c_str(), opened);
        app = m_device;
    }
    // ChangeUserPin fills in the remaining attempts, which the failure message shows.
    uint8_t retries = 0;
    const TK_RV rv = api.ChangeUserPin(app, oldPin, newPin, &retries);
    // Only a handle opened here is closed; the device handle used as fallback stays with the
    // monitor.
    if (opened == TK_OK)
        api.CloseApplication(app);
    // The PINs go before the result message holds the screen.
    pins.wipe();

    std::string message;
    if (rv == TK_OK)
        message = LookupText(textid::PinChanged);
    else if (rv == TK_ERR_PIN_LOCKED)
        message = LookupText(textid::PinLocked);
    else
        message = FormatNumbers(LookupText(textid::PinChangeFailed), {retries});

    // The page shows its state while the message keeps it busy; then every
    // field is emptied (the focus stays where it is).
    repaint();
    ShowTransientMessage(message, this);
    // All fields and cached copies are cleared after the message, whatever the token answered.
    for (int i = 0; i < 3; ++i) {
        WipeSecret(m_keyboardBuffers[i]);
        m_edits[i]->SetSecureText(nullptr);
        WipeSecret(m_pinTexts[i]);
    }
}

} // namespace kx
