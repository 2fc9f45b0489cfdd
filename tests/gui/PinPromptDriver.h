// Answers the process-wide PIN prompt from inside its modal run, the way a user
// does: keys typed into the PIN edit one by one, then OK or Cancel.
#pragma once

#include <QString>

class QTimer;
class QWidget;

#include <functional>
#include <string>

namespace kx {
class CKxVerifyPinMgrDlg;
}

namespace kxtest {

// Types `text` into `widget` with one key event per character, so that no
// string of the whole text is built on the way.
void typeKeys(QWidget* widget, const std::string& text);

class PinPromptDriver {
public:
    // Runs `action` on the prompt each time it is up; `action` ends the run
    // (accept or reject) or the driver presses Cancel after it.
    using Action = std::function<void(kx::CKxVerifyPinMgrDlg&)>;

    PinPromptDriver();
    ~PinPromptDriver();
    PinPromptDriver(const PinPromptDriver&) = delete;
    PinPromptDriver& operator=(const PinPromptDriver&) = delete;

    void setAction(Action action) { m_action = std::move(action); }
    // Shorthands: type `pin` and press OK; press Cancel.
    void answerWith(const std::string& pin);
    void cancel();

    // How many prompts came up since the driver was made.
    int prompts() const { return m_prompts; }

private:
    void poll();

    Action m_action;
    int m_prompts = 0;
    bool m_handling = false;
    QTimer* m_timer;
};

} // namespace kxtest
