// Start-up: one manager per build code, the second start hands over to the first
// and ends; the first chooses its language and runs the main window modally.
#include "app/CKxManagerApp.h"

#include "app/CKxManagerDlg.h"
#include "controls/UiLog.h"
#include "platform/InstanceLock.h"
#include "platform/MessageBus.h"
#include "text/LanguageChoice.h"
#include "text/StringTable.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <atomic>
#include <memory>

namespace kx {

namespace {

std::atomic<int> g_activationMessage{0};
std::atomic<CKxManagerApp*> g_app{nullptr};

void runMainWindow(CKxManagerApp& app) {
    auto window = std::make_unique<CKxManagerDlg>();
    app.SetMainWindow(window.get());
    window->exec();
    app.SetMainWindow(nullptr);
}

} // namespace

CKxManagerApp::CKxManagerApp() : CKxManagerApp(runMainWindow) {}

CKxManagerApp::CKxManagerApp(MainWindowRunner runner) : m_runner(std::move(runner)) {
    g_app = this;
}

CKxManagerApp::~CKxManagerApp() {
    CKxManagerApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

CKxManagerApp* CKxManagerApp::Instance() {
    return g_app;
}

std::string CKxManagerApp::InstanceMutexName(const std::string& buildCode) {
    return std::string(kInstanceMutexPrefix) + (buildCode.empty() ? kDefaultBuildCode : buildCode);
}

std::string CKxManagerApp::ActivationMessageName(const std::string& buildCode) {
    return buildCode + "-user";
}

bool CKxManagerApp::InitInstance() {
    m_foundOtherInstance = false;
    const LocaleEnvironment locale = LocaleEnvironment::fromProcess();
    // Until the language is chosen, texts come in the user's own interface
    // language, so a Chinese desktop reads the Chinese build code.
    const uint16_t userLanguage = UserInterfaceLanguageId(locale);
    SetUiLanguage(StringTable::hasLanguage(userLanguage) ? userLanguage : uint16_t{LangEnglish});

    const std::string buildCode = LoadText(textid::BuildCode);
    // The message name takes the code as loaded, without the lock name's default.
    const std::string activationName = ActivationMessageName(LoadText(textid::BuildCode));
    g_activationMessage = MessageBus::RegisterMessage(activationName);
    const std::string mutexName = InstanceMutexName(buildCode);

    // A lock that cannot be made at all does not keep the manager from starting.
    if (InstanceLock::Acquire(mutexName) == InstanceLock::Result::HeldElsewhere) {
        m_foundOtherInstance = true;
        qCInfo(lcUi, "second lock=%s activation=%s", mutexName.c_str(), activationName.c_str());
        MessageBus::Broadcast(g_activationMessage, 0, 0);
        // The process ends right after this: the broadcast must be out first.
        MessageBus::Flush();
        return false;
    }

    SetUiLanguage(ChooseUiLanguage(locale));
    qCInfo(lcUi, "first lock=%s activation=%s language=%u", mutexName.c_str(),
           activationName.c_str(), static_cast<unsigned>(UiLanguage()));
    if (m_runner) {
        m_runner(*this);
    }
    return false;
}

int ActivationMessage() {
    return g_activationMessage;
}

int AllowMessage(int message, QObject* window) {
    (void)message;
    (void)window;
    return 0;
}

} // namespace kx
