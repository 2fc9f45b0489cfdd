// On-screen keyboard.
#include "controls/CXKeyboard.h"

#include "controls/CKxButtonCur.h"
#include "controls/CXButtonXP.h"
#include "controls/KeyboardLayout.h"
#include "controls/KeyboardTarget.h"
#include "controls/SecureTextTarget.h"
#include "text/Settings.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QPushButton>

#include <algorithm>
#include <vector>

namespace kx {

namespace {

// Every keyboard of the process, so that a relabel by one refreshes the others.
std::vector<CXKeyboard*>& LiveKeyboards() {
    static std::vector<CXKeyboard*> keyboards;
    return keyboards;
}

bool DisplayShiftDown() {
    // On X11 this asks the server, so Shift pressed in any window counts; where
    // the display server keeps the keyboard to the focused window, it is known
    // while one of ours has the focus.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

// Grid places: row, column; the Shift key spans rows 2 to 4 of the last column
// and Backspace the last two columns of row 1.
struct Place {
    int row;
    int column;
};

Place KeyPlace(int index) {
    const int control = CXKeyboard::IDC_FIRST_KEY + index;
    if (control <= 1011)
        return {0, control - 1001};
    if (control == 1012 || control == 1013)
        return {3, 10 + control - 1012};
    if (control <= 1025)
        return {1, control - 1014};
    if (control == 1026)
        return {2, 11};
    if (control <= 1037)
        return {2, control - 1027};
    return {3, control - 1038};
}

QString Caption(char character) {
    // "&" marks a shortcut in a button caption; doubled it shows itself.
    return character == '&' ? QStringLiteral("&&") : QString(QLatin1Char(character));
}

} // namespace

CXKeyboard::CXKeyboard(int x, int y, const std::string& title, const std::string& messageText,
                       QWidget* parent)
    : QFrame(parent), m_x(x), m_y(y), m_title(title), m_messageText(messageText),
      m_sampler(DisplayShiftDown) {
    setObjectName(QStringLiteral("softKeyboard"));
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setLineWidth(1);
    setWindowTitle(QString::fromStdString(m_title));
    setAccessibleName(QString::fromStdString(m_title));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setSpacing(2);
    for (int i = 0; i < kKeyCount; ++i) {
        auto* key = new CKxButtonCur(this);
        key->setObjectName(QStringLiteral("key%1").arg(IDC_FIRST_KEY + i));
        key->setFocusPolicy(Qt::NoFocus);
        key->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        const Place place = KeyPlace(i);
        grid->addWidget(key, place.row, place.column);
        connect(key, &QPushButton::clicked, this, [this, i] { onKey(i); });
        m_keys[static_cast<size_t>(i)] = key;
    }
    m_backspace = new QPushButton(QStringLiteral("Backspace"), this);
    m_backspace->setObjectName(QStringLiteral("keyBackspace"));
    m_backspace->setAccessibleName(QStringLiteral("Backspace"));
    m_backspace->setFocusPolicy(Qt::NoFocus);
    grid->addWidget(m_backspace, 0, 11, 1, 2);
    connect(m_backspace, &QPushButton::clicked, this, [this] { onBackspace(); });

    m_shift = new CXButtonXP(this);
    m_shift->setObjectName(QStringLiteral("keyShift"));
    m_shift->setText(QStringLiteral("Shift"));
    m_shift->setAccessibleName(QStringLiteral("Shift"));
    m_shift->setFocusPolicy(Qt::NoFocus);
    m_shift->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    grid->addWidget(m_shift, 1, 12, 3, 1);
    connect(m_shift, &QPushButton::clicked, this, [this] { onShift(); });

    LiveKeyboards().push_back(this);

    // Initialisation: captions for the shift state, Shift as a toggle showing
    // it, the owner's place kept unless one was given, and the Shift watch.
    RelabelKeys(m_shiftState != 0);
    m_shift->SetToggleMode(true);
    m_shift->SetToggleState(m_shiftState != 0);
    if (m_x != -1 || m_y != -1)
        move(m_x, m_y);
    m_watch.setInterval(kShiftWatchMilliseconds);
    connect(&m_watch, &QTimer::timeout, this, [this] { watchShift(); });
    m_watch.start();
}

CXKeyboard::~CXKeyboard() {
    auto& live = LiveKeyboards();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

CKxButtonCur* CXKeyboard::key(int index) const {
    return index >= 0 && index < kKeyCount ? m_keys[static_cast<size_t>(index)] : nullptr;
}

void CXKeyboard::SetShiftSampler(ShiftSampler sampler) {
    m_sampler = sampler ? std::move(sampler) : ShiftSampler(DisplayShiftDown);
}

bool CXKeyboard::SetTargetField(int target, SecureTextTarget* field) {
    switch (target) {
    case kTargetOldPin:
    case kTargetNewPin:
    case kTargetConfirmPin:
    case kTargetPrompt:
        break;
    default:
        return false;
    }
    if (field)
        m_fields[target] = field;
    else
        m_fields.erase(target);
    return true;
}

SecureTextTarget* CXKeyboard::targetField() const {
    const auto found = m_fields.find(KeyboardTarget);
    return found == m_fields.end() ? nullptr : found->second;
}

void CXKeyboard::RelabelKeys(bool shifted) {
    KeyboardLayout::shared().relabel(KeyboardOption() == 1);
    m_shiftState = shifted ? 1 : 0;
    for (CXKeyboard* keyboard : LiveKeyboards())
        keyboard->showCaptions();
}

void CXKeyboard::showCaptions() {
    const KeyboardLayout& layout = KeyboardLayout::shared();
    for (int i = 0; i < kKeyCount; ++i) {
        const char character = layout.character(i, m_shiftState != 0);
        CKxButtonCur* key = m_keys[static_cast<size_t>(i)];
        key->setCaption(Caption(character));
        // Screen readers read the character, also while the caption is hidden.
        key->setAccessibleName(QString(QLatin1Char(character)));
    }
}

void CXKeyboard::onKey(int index) {
    // The character is read from the table now, exactly as the caption shows it.
    const char character = KeyboardLayout::shared().character(index, m_shiftState != 0);
    if (SecureTextTarget* field = targetField())
        field->AppendSecureCharacter(character);
}

void CXKeyboard::onBackspace() {
    if (SecureTextTarget* field = targetField())
        field->RemoveLastSecureCharacter();
}

void CXKeyboard::onShift() {
    RelabelKeys(m_shiftState == 0);
}

void CXKeyboard::watchShift() {
    const bool down = m_sampler();
    if ((down && !m_previousShiftSample && m_shiftState == 0) ||
        (!down && m_previousShiftSample && m_shiftState != 0)) {
        m_shift->SetToggleState(m_shiftState == 0);
        RelabelKeys(m_shiftState == 0);
    }
    m_previousShiftSample = down;
}

} // namespace kx
