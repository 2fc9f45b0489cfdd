// The on-screen keyboard for typing PINs with the mouse: 47 character keys,
// Shift and Backspace. The digit keys are shuffled each time the keys are
// relabelled (all character keys when the keyboard option says so). It keeps no
// text: a key appends its character to the PIN field the process-wide keyboard
// target selects. It follows the real Shift key while it lives.
#pragma once

#include <QFrame>
#include <QTimer>

#include <array>
#include <functional>
#include <map>
#include <string>

class QPushButton;

namespace kx {

class CKxButtonCur;
class CXButtonXP;
class KeyboardLayout;
class SecureTextTarget;

class CXKeyboard : public QFrame {
    Q_OBJECT
public:
    static constexpr int IDD = 101;
    static constexpr int IDC_FIRST_KEY = 1001; // key i is control 1001 + i
    static constexpr int IDC_SHIFT = 2002;
    static constexpr int IDC_BACKSPACE = 2003;
    static constexpr int kKeyCount = 47;
    static constexpr int kShiftWatchMilliseconds = 50;

    // (x, y) = (-1, -1) leaves the keyboard where its owner puts it.
    CXKeyboard(int x, int y, const std::string& title, const std::string& messageText,
               QWidget* parent = nullptr);
    ~CXKeyboard() override;

    // Reshuffles the shared key tables and shows every key's caption for
    // `shifted`. Every other keyboard of the process shows the new order too, so
    // that no key types a character other than the one it shows.
    void RelabelKeys(bool shifted);

    // The field that keyboard target `target` (1, 2, 3 or 7) types into; null
    // removes it. Any other target value is refused.
    bool SetTargetField(int target, SecureTextTarget* field);

    int shiftState() const { return m_shiftState; }
    CKxButtonCur* key(int index) const;
    CXButtonXP* shiftButton() const { return m_shift; }
    QPushButton* backspaceButton() const { return m_backspace; }

    // Where the Shift watch reads the state of the real Shift key. The default
    // asks the display server for the keyboard's modifiers.
    using ShiftSampler = std::function<bool()>;
    void SetShiftSampler(ShiftSampler sampler);

private:
    void showCaptions();
    void onKey(int index);
    void onBackspace();
    void onShift();
    void watchShift();
    SecureTextTarget* targetField() const;

    std::array<CKxButtonCur*, kKeyCount> m_keys{};
    CXButtonXP* m_shift = nullptr;
    QPushButton* m_backspace = nullptr;
    int m_x;
    int m_y;
    int m_shiftState = 0;
    std::string m_title;
    std::string m_messageText;
    std::map<int, SecureTextTarget*> m_fields;
    ShiftSampler m_sampler;
    // The real Shift key at this keyboard's last sample. Each keyboard keeps its
    // own, so that all of them follow one press.
    bool m_previousShiftSample = false;
    QTimer m_watch;
};

} // namespace kx
