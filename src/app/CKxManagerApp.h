// The application object: the start-up sequence (single instance per build code,
// activation of the running instance, language, the modal main window) and the
// process-wide values start-up leaves for the main window.
#pragma once

#include <functional>
#include <string>

class QDialog;
class QObject;

namespace kx {

class CKxManagerApp {
public:
    // Prefix of the instance lock's name; the build code follows directly.
    static constexpr const char* kInstanceMutexPrefix = "AB5188D0-C1CB-4584-B41C-C7E8C88847DF_USER";
    // Build code used for the lock's name when string 65535 is empty.
    static constexpr const char* kDefaultBuildCode = "00001";
    // The start-up logs its decision in the kx.ui category at info level:
    //   "first lock=<lock name> activation=<message name> language=<id>"
    //   "second lock=<lock name> activation=<message name>"

    // Runs the main window modally: builds it, records it as the main window,
    // exec()s it and destroys it. Replaceable for tests.
    using MainWindowRunner = std::function<void(CKxManagerApp& app)>;

    CKxManagerApp();
    explicit CKxManagerApp(MainWindowRunner runner);
    ~CKxManagerApp();
    CKxManagerApp(const CKxManagerApp&) = delete;
    CKxManagerApp& operator=(const CKxManagerApp&) = delete;

    // The start-up sequence. Returns false in every case, as the framework's hook
    // does to end the process without a message loop of its own: either another
    // instance was asked to come forward, or the main window's modal run is over.
    bool InitInstance();

    // Whether the last InitInstance found another instance running.
    bool FoundOtherInstance() const { return m_foundOtherInstance; }

    // The main window while it runs (null before and after).
    QDialog* MainWindow() const { return m_mainWindow; }
    void SetMainWindow(QDialog* window) { m_mainWindow = window; }

    // The application object in use (the last one constructed), or null.
    static CKxManagerApp* Instance();

    // Name rules, from the build code as loaded.
    static std::string InstanceMutexName(const std::string& buildCode);
    static std::string ActivationMessageName(const std::string& buildCode);

private:
    MainWindowRunner m_runner;
    QDialog* m_mainWindow = nullptr;
    bool m_foundOtherInstance = false;
};

// The activation message's id; 0 until start-up registered it.
int ActivationMessage();

// Lets `message` through the system's filter for messages from less trusted
// senders. No such filter exists here, so nothing is done and 0 is returned.
int AllowMessage(int message, QObject* window);

} // namespace kx
