// The main window: the list of plugged-in tokens, the navigation bar and the
// three pages, the tray icon and its menu, and the reactions to device events,
// to messages of other programs and to the activation message of a second start.
// It runs modally for the life of the process and mostly lives in the tray.
#pragma once

#include "controls/BalloonPacer.h"
#include "controls/MySystemTray.h"

#include <QDialog>

class QTimer;

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QEventLoop;
class QLabel;
class QTableWidget;
class QVBoxLayout;

namespace kx {

class CKxCertMgrDlg;
class CKxKeyInfoMgrDlg;
class CKxPinMgrDlg;
class CXKeyboard;
class CXTOutlookBar;
class DeviceMonitor;
class QtTrayShell;
class TrayShell;

class CKxManagerDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int IDD = 102;
    // Controls.
    static constexpr int IDC_TOKEN_LIST = 1019;
    static constexpr int IDC_NAVIGATION = 1010;
    static constexpr int IDC_PAGE_AREA = 1012;
    static constexpr int IDC_PIN_AREA = 1011;
    static constexpr int IDC_KEYBOARD_AREA = 1039;
    static constexpr int IDC_PROMPT_LABEL = 1040;
    static constexpr int IDC_WELCOME_LABEL = 1049;
    // Tray icon.
    static constexpr uint32_t kTrayCallbackMessage = 0x800A;
    static constexpr uint32_t kTrayIconId = 4;
    // System menu entry of the About box (there is no system menu here; About is
    // reached from the tray menu).
    static constexpr int IDM_ABOUTBOX = 16;
    // Pages by navigation index.
    static constexpr int kPageDeviceInfo = 0;
    static constexpr int kPageCertificates = 1;
    static constexpr int kPagePin = 2;
    // Codes of DeviceEventMessage sent by other programs.
    static constexpr uint64_t kCodeReregister = 3;
    static constexpr uint64_t kCodeReminder = 8;
    static constexpr uint64_t kCodeRestore = 65;
    // Balloons of device events: no title, no icon, this many seconds.
    static constexpr uint32_t kEventBalloonSeconds = 10;

    // `shell` null: the desktop's tray (QSystemTrayIcon). Tests hand a fake.
    explicit CKxManagerDlg(QWidget* parent = nullptr, TrayShell* shell = nullptr);
    ~CKxManagerDlg() override;

    // Initialisation (runs once, from exec() unless called before). False when
    // the middleware cannot connect tokens: the user was told and the process
    // end hook has run.
    bool OnInitDialog();
    // The modal run: initialises, stays hidden in the tray when the start mode
    // says so, and returns when Exit ends it.
    int exec() override;
    void done(int result) override;

    // How the process ends when the middleware is unusable (default: exit code 0
    // at once). Tests replace it.
    using ProcessEnd = std::function<void(int exitCode)>;
    static void SetProcessEndHook(ProcessEnd hook);

    // Menu commands and navigation, as the tray menu and the bar reach them.
    void OnCommand(uint32_t command);
    void SelectPage(int index);
    void ShowPage(int index);
    void Toggle();

    // The token list, made on the first call: the window's first show at the
    // latest. Until then the fill keeps the rows to list; making a table widget
    // measures its font and so reads the whole font configuration, which a
    // program starting hidden in the tray does not need.
    QTableWidget* tokenList();

    MySystemTray& tray() { return m_tray; }
    // The text of the tray menu's show/hide entry.
    std::string toggleText() const { return m_tray.menuText; }

protected:
    void setVisible(bool visible) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void buildWidgets();
    void buildNavigationAndPages();
    void buildPages();
    void fillTokenList();
    void showListedTokens();
    void createTray();
    void applyStartMode(bool hide);
    void onTokenItemChanging(int index, uint32_t mask, uint32_t newState);
    bool handleDeviceEvent(uint64_t code, bool addressedHere);
    void handleActivation();
    void showBalloon(const std::string& text);
    void presentBalloon(const std::string& text);
    void releaseHeldBalloon();
    void scheduleListRefresh();
    void scheduleHeapTrim();
    void setPrompt(uint32_t textId);
    void onExit();
    void installUnknownEventPrompt();

    std::unique_ptr<QtTrayShell> m_ownShell;
    MySystemTray m_tray;
    DeviceMonitor* m_monitor = nullptr;

    QTableWidget* m_tokenList = nullptr;
    QVBoxLayout* m_leftColumn = nullptr;
    // What the last fill listed: the tokens' labels in list order and the row
    // of the current one (-1: none).
    std::vector<std::string> m_listedLabels;
    int m_listedCurrent = -1;
    QWidget* m_navigationArea = nullptr;
    CXTOutlookBar* m_bar = nullptr;
    QWidget* m_pageArea = nullptr;
    QVBoxLayout* m_rightColumn = nullptr;
    CKxKeyInfoMgrDlg* m_keyInfoPage = nullptr;
    CKxCertMgrDlg* m_certPage = nullptr;
    CKxPinMgrDlg* m_pinPage = nullptr;
    CXKeyboard* m_keyboard = nullptr;
    QLabel* m_promptLabel = nullptr;
    QLabel* m_welcomeLabel = nullptr;

    QEventLoop* m_loop = nullptr;
    bool m_initialised = false;
    // The pages wait to be made (see buildNavigationAndPages), and whether a
    // switch to no page came before them.
    bool m_pagesPending = false;
    bool m_pagesHidden = false;
    bool m_filling = false;
    bool m_hiddenByStartMode = false;
    BalloonPacer m_balloonPacer;
    QTimer* m_balloonTimer = nullptr;
    bool m_listRefreshPending = false;
    QTimer* m_trimTimer = nullptr;
};

} // namespace kx
