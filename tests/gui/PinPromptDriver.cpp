// Answers the PIN prompt from inside its modal run.
#include "gui/PinPromptDriver.h"

#include "controls/CSecureEditEx.h"
#include "pages/CKxVerifyPinMgrDlg.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace kxtest {

// Each char goes to QTest as its own key click, in order; an empty string sends no event at all.
void typeKeys(QWidget* widget, const std::string& text) {
    for (char c : text)
        QTest::keyClick(widget, c);
}

// The timer has no parent, so the destructor must stop and delete it. Qt timers keep firing inside
// a modal dialog's nested event loop, which is how poll reaches the prompt while the code under
// test is blocked in it.
PinPromptDriver::PinPromptDriver() : m_timer(new QTimer) {
    m_timer->setInterval(5);
    QObject::connect(m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer->start();
}

PinPromptDriver::~PinPromptDriver() {
    m_timer->stop();
    delete m_timer;
}

void PinPromptDriver::answerWith(const std::string& pin) {
    setAction([pin](kx::CKxVerifyPinMgrDlg& prompt) {
        typeKeys(prompt.pinEdit(), pin);
        QTest::mouseClick(prompt.findChild<QPushButton*>(QStringLiteral("pinPromptOk")),
                          Qt::LeftButton);
    });
}

void PinPromptDriver::cancel() {
    setAction([](kx::CKxVerifyPinMgrDlg& prompt) {
        QTest::mouseClick(prompt.findChild<QPushButton*>(QStringLiteral("pinPromptCancel")),
                          Qt::LeftButton);
    });
}

// Typing and clicking process events, so poll can re-enter; m_handling makes those calls return at
// once. If the action leaves the prompt up, reject ends its modal run so the test cannot hang.
void PinPromptDriver::poll() {
    kx::CKxVerifyPinMgrDlg& prompt = kx::CKxVerifyPinMgrDlg::Instance();
    if (m_handling || !prompt.isVisible())
        return;
    m_handling = true;
    ++m_prompts;
    if (m_action)
        m_action(prompt);
    if (prompt.isVisible())
        prompt.reject();
    m_handling = false;
}

} // namespace kxtest
