// Start-up: one manager per build code, the second start hands over to the first
// and ends; the first chooses its language and runs the main window modally.
#include "app/CKxManagerApp.h"

#include "app/CKxManagerDlg.h"
#include "controls/UiLog.h"
#include "platform/ActivationService.h"
#include "platform/CertStore.h"
#include "platform/CertStoreRepair.h"
#include "platform/InstanceLock.h"
#include "platform/MessageBus.h"
#include "text/LanguageChoice.h"
#include "text/StringTable.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QPixmapCache>
#include <QtGlobal>

#include <atomic>
#include <filesystem>
#include <memory>

namespace kx {

namespace {

std::atomic<int> g_activationMessage{0};
// How long a second start waits for the running instance to take its activation.
constexpr int kActivationTimeoutMs = 5000;
std::atomic<CKxManagerApp*> g_app{nullptr};

// A store damaged in the middle fails some withdrawals for good, so entries of
// removed tokens would stay registered without anyone noticing: say so at once.
void checkStoreAtStart() {
    const std::string path = CertStore::DefaultPath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return;
    }
    std::string findings;
    const CertStore::Status status = CertStoreRepair::Check(path, findings);
    if (status == CertStore::Corrupt) {
        qWarning("kxmanager: the certificate store %s is damaged (%s); entries of removed tokens "
                 "may stay registered: stop the manager and run 'kxstore repair'",
                 path.c_str(), findings.c_str());
    } else if (status != CertStore::Ok) {
        qWarning("kxmanager: the certificate store %s could not be checked: %s (%s)", path.c_str(),
                 CertStoreStatusText(status), findings.c_str());
    }
}

// Each balloon of the tray icon is a new widget with a palette of its own, so
// the style's cached pictures of its parts never match an earlier one: the
// picture cache filled up to Qt's default 10 MB over a few thousand insertions.
// The window's own pictures need far less.
constexpr int kPixmapCacheKb = 1024;

void runMainWindow(CKxManagerApp& app) {
    QPixmapCache::setCacheLimit(kPixmapCacheKb);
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
        // A method call with a reply: a flood of broadcasts can neither drop nor
        // hold it up, and this start knows whether the running one got it.
        const ActivationService::Answer answer =
            ActivationService::Request(mutexName, kActivationTimeoutMs);
        if (answer != ActivationService::Answer::Handled) {
            // An instance without the method (or without a bus) still listens to
            // the broadcast.
            qWarning("kxmanager: the running instance did not answer the activation call; "
                     "broadcasting it instead");
            MessageBus::Broadcast(g_activationMessage, 0, 0);
            // The process ends right after this: the broadcast must be out first.
            MessageBus::Flush();
        }
        qCInfo(lcUi, "answer=%s",
               answer == ActivationService::Answer::Handled ? "handled" : "broadcast");
        return false;
    }

    checkStoreAtStart();
    if (!ActivationService::Serve(mutexName, g_activationMessage)) {
        qWarning("kxmanager: second starts can reach this instance by broadcast only (no session "
                 "bus, or the instance name is taken)");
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
