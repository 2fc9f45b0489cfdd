// The main window.
#include "app/CKxManagerDlg.h"

#include "app/CAboutDlg.h"
#include "app/CKxManagerApp.h"
#include "controls/CXKeyboard.h"
#include "controls/CXTOutlookBar.h"
#include "controls/ListFont.h"
#include "controls/ListTable.h"
#include "controls/MessageBoxes.h"
#include "controls/ProgramIcon.h"
#include "controls/QtTrayShell.h"
#include "controls/TrayCommandEvent.h"
#include "controls/TrayWindowOps.h"
#include "controls/UiLog.h"
#include "monitor/DeviceMonitor.h"
#include "monitor/InsertChecks.h"
#include "pages/CKxCertMgrDlg.h"
#include "pages/CKxKeyInfoMgrDlg.h"
#include "pages/CKxPinMgrDlg.h"
#include "platform/BusMessageEvent.h"
#include "platform/CompanionVersion.h"
#include "platform/MessageBus.h"
#include "text/ConfigKeys.h"
#include "text/Settings.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace kx {

namespace {

// Change notice of the token list: which attributes changed, and the new state.
constexpr uint32_t kChangedState = 0x0008;
constexpr uint32_t kChangedData = 0x0004;
constexpr uint32_t kStateFocused = 0x0001;
constexpr uint32_t kStateSelected = 0x0002;

// Navigation bar colours (0xBBGGRR).
constexpr uint32_t kBarBackground = 0xA28F87;
constexpr uint32_t kBarText = 0xFFFFFF;

QString Text(uint32_t id) {
    return QString::fromStdString(LookupText(id));
}

CKxManagerDlg::ProcessEnd& ProcessEndHook() {
    static CKxManagerDlg::ProcessEnd hook = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    return hook;
}

} // namespace

void CKxManagerDlg::SetProcessEndHook(ProcessEnd hook) {
    ProcessEndHook() = std::move(hook);
}

CKxManagerDlg::CKxManagerDlg(QWidget* parent, TrayShell* shell)
    : QDialog(parent), m_ownShell(shell ? nullptr : std::make_unique<QtTrayShell>()),
      m_tray(shell ? *shell : *m_ownShell) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    buildWidgets();
}

CKxManagerDlg::~CKxManagerDlg() {
    qApp->removeEventFilter(this);
    if (m_monitor) {
        m_monitor->SetUnknownEventPrompt(nullptr);
        m_monitor->DetachMainWindow(this);
    }
    MessageBus::RemoveReceiver(this);
}

void CKxManagerDlg::buildWidgets() {
    m_welcomeLabel = new QLabel(this);
    m_welcomeLabel->setObjectName(QStringLiteral("welcomeLabel"));
    m_promptLabel = new QLabel(this);
    m_promptLabel->setObjectName(QStringLiteral("promptLabel"));
    // Accessible names and descriptions: what a screen reader announces, and how
    // the end-to-end run finds the widgets from outside the program. A label's
    // name stays its text.
    m_welcomeLabel->setAccessibleDescription(QStringLiteral("Welcome"));
    m_promptLabel->setAccessibleDescription(QStringLiteral("Prompt"));

    // The token list goes above the navigation area when it is made (see
    // tokenList()).
    m_navigationArea = new QWidget(this);
    m_navigationArea->setObjectName(QStringLiteral("navigationArea"));
    m_navigationArea->setAccessibleName(QStringLiteral("Navigation"));
    m_navigationArea->setMinimumHeight(210);
    m_pageArea = new QWidget(this);
    m_pageArea->setObjectName(QStringLiteral("pageArea"));

    auto* left = new QVBoxLayout;
    m_leftColumn = left;
    left->addWidget(m_navigationArea, 2);
    // The keyboard goes below the page area when the pages are made.
    auto* right = new QVBoxLayout;
    m_rightColumn = right;
    right->addWidget(m_welcomeLabel);
    right->addWidget(m_promptLabel);
    right->addWidget(m_pageArea, 1);
    auto* main = new QHBoxLayout(this);
    main->addLayout(left);
    main->addLayout(right, 1);
    m_navigationArea->setFixedWidth(180);
    resize(620, 440);
}

bool CKxManagerDlg::OnInitDialog() {
    if (m_initialised)
        return true;
    m_initialised = true;
    // The window lives in the tray: closing its boxes while it is hidden must not
    // end the program.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    setWindowIcon(ProgramIcon(kIconToken));

    if (!GetFunctionTable().TK_ConnectDev) {
        ShowModalMessage(nullptr, LookupText(textid::InstallWrong), LookupText(textid::ToolTitle));
        ProcessEndHook()(0);
        return false;
    }

    setWindowTitle(
        QString::fromStdString(LookupText(textid::Title) + "(V" + CompanionVersion::Read() + ")"));
    setPrompt(textid::SelectToken);
    m_welcomeLabel->setText(Text(textid::Welcome));

    qApp->installEventFilter(this);
    MessageBus::AddReceiver(this);
    qCInfo(lcUi, "window receives bus messages");

    m_monitor = &GetDeviceMonitor(this);
    installUnknownEventPrompt();
    m_monitor->StartMonitorThread();

    buildNavigationAndPages();
    fillTokenList();
    createTray();
    applyStartMode(true);
    if (m_monitor->DeviceCount() == 0)
        setPrompt(textid::NoDevice);
    AllowMessage(DeviceEventMessage(), this);
    qCInfo(lcUi, "started: %d tokens listed, window %s", static_cast<int>(m_listedLabels.size()),
           m_hiddenByStartMode ? "in the tray" : "shown");
    return true;
}

void CKxManagerDlg::buildNavigationAndPages() {
    m_bar = new CXTOutlookBar(m_navigationArea, IDC_NAVIGATION);
    m_bar->setObjectName(QStringLiteral("navigationBar"));
    m_bar->setColours(kBarBackground, kBarText);
    auto* navLayout = new QVBoxLayout(m_navigationArea);
    navLayout->setContentsMargins(0, 0, 0, 0);
    navLayout->addWidget(m_bar);
    m_bar->addItem(kIconToken, LookupText(textid::DevicePage));
    m_bar->addItem(kIconCertificate, LookupText(textid::CertPage));
    m_bar->addItem(kIconPin, LookupText(textid::PinPage));
    connect(m_bar, &CXTOutlookBar::navigate, this, [this](int index, int) { SelectPage(index); });

    // The pages and the keyboard are made when a page is first asked for or the
    // window is first shown: the program starts hidden in the tray and may never
    // show them.
    m_pagesPending = true;

    if (m_monitor->DeviceCount() == 0) {
        SelectPage(-1);
    } else {
        int32_t page = 0;
        if (InitialPage(page) && page >= 1 && page <= 4)
            SelectPage(page - 1);
    }
}

void CKxManagerDlg::buildPages() {
    if (!m_pagesPending)
        return;
    m_pagesPending = false;
    // The device and certificate pages share one place; the PIN page takes the
    // same place when it is shown (only one page is ever visible).
    auto* pages = new QGridLayout(m_pageArea);
    pages->setContentsMargins(0, 0, 0, 0);
    // Only the PIN page shows the keyboard: it is made with the pages.
    m_keyboard = new CXKeyboard(-1, -1, "Keyboard", "Show text", this);
    m_keyboard->hide();
    m_rightColumn->addWidget(m_keyboard);
    m_keyInfoPage = new CKxKeyInfoMgrDlg(*m_monitor, m_monitor->Table(), m_pageArea);
    m_certPage = new CKxCertMgrDlg(*m_monitor, m_monitor->Table(), m_pageArea);
    m_pinPage = new CKxPinMgrDlg(*m_monitor, m_monitor->Table(), m_pageArea);
    m_pinPage->setKeyboard(m_keyboard);
    m_keyInfoPage->setAccessibleName(QStringLiteral("Device information"));
    m_certPage->setAccessibleName(QStringLiteral("Certificates"));
    m_pinPage->setAccessibleName(QStringLiteral("PIN"));
    pages->addWidget(m_keyInfoPage, 0, 0);
    pages->addWidget(m_certPage, 0, 0);
    pages->addWidget(m_pinPage, 0, 0);
    m_keyInfoPage->hide();
    m_certPage->hide();
    if (m_pagesHidden)
        m_pinPage->hide(); // a switch to no page came before the pages
    else
        m_pinPage->show(); // until the first switch to another page
}

QTableWidget* CKxManagerDlg::tokenList() {
    if (m_tokenList)
        return m_tokenList;
    // A table, not a tree view (see ListTable.h).
    m_tokenList = new QTableWidget(this);
    m_tokenList->setObjectName(QStringLiteral("tokenList"));
    m_tokenList->setAccessibleName(QStringLiteral("Tokens"));
    m_tokenList->setFixedWidth(180);
    SetListFontWhenShown(m_tokenList);
    m_tokenList->setIconSize(QSize(20, 20));
    SetUpListTable(*m_tokenList, {QString(), Text(textid::NameColumn)}, {32, 132}, 22);
    connect(m_tokenList, &QTableWidget::currentCellChanged, this,
            [this](int currentRow, int, int previousRow, int) {
                if (m_filling || currentRow < 0 || currentRow == previousRow)
                    return;
                onTokenItemChanging(currentRow, kChangedState, kStateFocused | kStateSelected);
            });
    // Where it stood had it been made with the window: first of the window's
    // children after the labels (the order a screen reader reads them in), and
    // the first to take the focus when the window is shown. The focus chain is
    // a ring, so the list at its end keeps the order of Tab.
    m_tokenList->stackUnder(m_navigationArea);
    m_leftColumn->insertWidget(0, m_tokenList, 1);
    if (!focusWidget())
        m_tokenList->setFocus();
    showListedTokens();
    return m_tokenList;
}

void CKxManagerDlg::fillTokenList() {
    const std::vector<DeviceRecord> devices = m_monitor->Devices();
    m_listedLabels.clear();
    m_listedCurrent = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        m_listedLabels.push_back(devices[i].label);
        if (devices[i].isCurrent && m_listedCurrent < 0)
            m_listedCurrent = static_cast<int>(i);
    }
    if (m_tokenList)
        showListedTokens();
    if (m_listedCurrent >= 0)
        onTokenItemChanging(m_listedCurrent, kChangedState | kChangedData, kStateSelected);
    if (devices.empty())
        ShowPage(-1);
}

// Puts the rows of the last fill into the list widget, the current one marked.
void CKxManagerDlg::showListedTokens() {
    m_filling = true;
    m_tokenList->setRowCount(0);
    m_tokenList->setRowCount(static_cast<int>(m_listedLabels.size()));
    for (size_t i = 0; i < m_listedLabels.size(); ++i) {
        const int row = static_cast<int>(i);
        m_tokenList->setItem(row, 0, ListCell(QString(), ProgramIcon(kIconToken)));
        m_tokenList->setItem(row, 1, ListCell(QString::fromStdString(m_listedLabels[i])));
    }
    if (m_listedCurrent >= 0) {
        SelectListRow(*m_tokenList, m_listedCurrent);
        m_tokenList->item(m_listedCurrent, 0)->setData(Qt::UserRole, 1);
    }
    m_filling = false;
}

void CKxManagerDlg::onTokenItemChanging(int index, uint32_t mask, uint32_t newState) {
    if (mask == kChangedState) {
        if (newState & kStateFocused) {
            m_monitor->SetCurrentIndex(index);
            ShowPage(m_monitor->lastPage);
        }
    } else if (m_monitor->DeviceCount() > 0) {
        ShowPage(m_monitor->lastPage);
    }
    SelectPage(-1);
}

void CKxManagerDlg::ShowPage(int index) {
    if (m_pagesPending && index >= kPageDeviceInfo && index <= kPagePin) {
        buildPages();
    } else if (m_pagesPending) {
        m_pagesHidden = true; // and the keyboard is not made yet
        return;
    }
    if (!m_keyInfoPage)
        return;
    switch (index) {
    case kPageDeviceInfo:
        m_keyInfoPage->show();
        m_keyInfoPage->OnShowWindow(false, 0);
        m_certPage->hide();
        m_pinPage->showPage(false);
        m_keyboard->hide();
        break;
    case kPageCertificates:
        m_keyInfoPage->hide();
        m_certPage->show();
        m_certPage->OnShowWindow(false, 0);
        m_pinPage->showPage(false);
        m_keyboard->hide();
        break;
    case kPagePin:
        m_keyInfoPage->hide();
        m_certPage->hide();
        m_pinPage->showPage(true);
        m_keyboard->hide();
        break;
    default:
        m_keyInfoPage->hide();
        m_certPage->hide();
        m_pinPage->hide();
        m_keyboard->hide();
        break;
    }
}

void CKxManagerDlg::SelectPage(int index) {
    if (index >= 0 && index <= 3) {
        m_monitor->lastPage = index;
        ShowPage(index);
    }
    if (m_bar) {
        m_bar->setCurrentItem(index);
        m_bar->repaint();
    }
}

void CKxManagerDlg::createTray() {
    uint32_t seconds =
        LookupNumber(textid::BalloonSeconds, keys::TextOverrideBase + textid::BalloonSeconds);
    if (seconds == 0)
        seconds = 10;
    const int created = m_tray.CreateTrayIcon(
        LoadProgramMenu, nullptr, kTrayCallbackMessage, LookupText(textid::Title), kIconToken,
        kTrayIconId, false, std::string(), std::string(), kTrayBalloonWarning, seconds);
    // The target and the default entry are set even when no tray host took the
    // icon yet: the icon is added when one appears, and must work then.
    m_tray.SetTrayTarget(this);
    m_tray.SetDefaultMenuItem(1, true);
    if (created)
        m_tray.menuText = LookupText(textid::ToggleShown);
}

void CKxManagerDlg::applyStartMode(bool hide) {
    if (StartMode() == 1) {
        m_tray.menuText = LookupText(textid::ToggleHidden);
        if (hide) {
            HideToTray(this);
            m_hiddenByStartMode = true;
        }
    }
    m_tray.ShowTrayIcon();
}

void CKxManagerDlg::Toggle() {
    if (isVisible() && !isMinimized()) {
        m_tray.menuText = LookupText(textid::ToggleHidden);
        HideToTray(this);
    } else {
        m_tray.menuText = LookupText(textid::ToggleShown);
        RestoreFromTray(this);
    }
}

void CKxManagerDlg::OnCommand(uint32_t command) {
    switch (command) {
    case kCmdAbout: {
        CAboutDlg about(this);
        about.exec();
        break;
    }
    case kCmdExit:
        onExit();
        break;
    case kCmdRefresh:
        m_monitor->Resynchronise();
        break;
    case kCmdToggle:
        Toggle();
        break;
    default:
        break;
    }
}

void CKxManagerDlg::onExit() {
    const std::string question =
        LookupText(textid::QuitQuestion) + "\r" + LookupText(textid::QuitWarning);
    const MessageAnswer answer =
        ShowModalMessage(this, question, LookupText(textid::ToolTitle), MessageButtons::OkCancel,
                         MessageIcon::Information);
    if (answer == MessageAnswer::Ok)
        done(QDialog::Rejected);
}

void CKxManagerDlg::showBalloon(const std::string& text) {
    if (m_balloonPacer.offer(text, BalloonPacer::Clock::now())) {
        presentBalloon(text);
        return;
    }
    if (!m_balloonTimer) {
        m_balloonTimer = new QTimer(this);
        m_balloonTimer->setSingleShot(true);
        connect(m_balloonTimer, &QTimer::timeout, this, [this] { releaseHeldBalloon(); });
    }
    if (!m_balloonTimer->isActive())
        releaseHeldBalloon();
}

// Shows the held balloon when there is room again, else waits for the room.
void CKxManagerDlg::releaseHeldBalloon() {
    const auto now = BalloonPacer::Clock::now();
    if (std::optional<std::string> due = m_balloonPacer.takeDue(now))
        presentBalloon(*due);
    if (!m_balloonPacer.holding())
        return;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_balloonPacer.nextRoom() - now);
    m_balloonTimer->start(static_cast<int>(std::max<long long>(1, wait.count() + 1)));
}

void CKxManagerDlg::presentBalloon(const std::string& text) {
    m_tray.ShowTrayBalloon(text, std::nullopt, 0, kEventBalloonSeconds);
}

void CKxManagerDlg::setPrompt(uint32_t textId) {
    m_promptLabel->setText(Text(textId));
}

// The list is filled again once the events queued now are handled, however
// many of them asked for it.
void CKxManagerDlg::scheduleListRefresh() {
    if (m_listRefreshPending)
        return;
    m_listRefreshPending = true;
    QTimer::singleShot(0, this, [this] {
        m_listRefreshPending = false;
        m_monitor->CurrentDevice();
        fillTokenList();
    });
}

// Every insertion, removal and balloon frees what it allocated, but the C
// library keeps freed pages of the heap resident: after thousands of cycles (or
// one flood of broadcasts) the process kept megabytes it no longer used. A
// trim at most every two seconds after such events gives them back.
void CKxManagerDlg::scheduleHeapTrim() {
    if (!m_trimTimer) {
        m_trimTimer = new QTimer(this);
        m_trimTimer->setSingleShot(true);
        m_trimTimer->setInterval(2000);
        connect(m_trimTimer, &QTimer::timeout, this, [] { malloc_trim(0); });
    }
    if (!m_trimTimer->isActive())
        m_trimTimer->start();
}

bool CKxManagerDlg::handleDeviceEvent(uint64_t code, bool addressedHere) {
    scheduleHeapTrim();
    // Codes 4-7 only announce a step of another program, and any program may
    // send them by the thousand: their list refresh is coalesced.
    if (code >= 4 && code <= 7) {
        scheduleListRefresh();
    } else {
        m_monitor->CurrentDevice();
        fillTokenList();
    }
    switch (code) {
    case DeviceEventInserted:
        if (addressedHere) {
            showBalloon(LookupText(textid::Inserted));
            setPrompt(textid::SelectToken);
            applyStartMode(false);
            if (FeatureSwitch(keys::ReminderSwitch)) {
                ReminderCounters& c = GetReminderCounters();
                const std::string reminder =
                    ComposeReminder(c.expiredCount, c.expiringCount, c.validCount, c.expiringDays);
                if (!reminder.empty())
                    showBalloon(reminder);
            }
        }
        return true;
    case kCodeReregister:
        showBalloon(LookupText(textid::Reregistered));
        m_monitor->ReregisterAll();
        ShowPage(kPageCertificates);
        return false;
    case 4:
    case 5:
    case 6:
    case 7:
        showBalloon(LookupText(textid::BeginSign + static_cast<uint32_t>(code - 4)));
        return false;
    case DeviceEventRemoved:
        if (addressedHere) {
            showBalloon(LookupText(textid::Removed));
            if (m_certPage)
                m_certPage->ResetCertPage();
            SelectPage(-1);
            if (m_monitor->DeviceCount() == 0)
                setPrompt(textid::NoDevice);
            applyStartMode(false);
        }
        return true;
    case kCodeRestore:
        m_tray.menuText = LookupText(textid::ToggleShown);
        RestoreFromTray(this);
        return false;
    case kCodeReminder:
        if (FeatureSwitch(keys::ReminderSwitch)) {
            ReminderCounters& c = GetReminderCounters();
            showBalloon(
                ComposeReminder(c.expiredCount, c.expiringCount, c.validCount, c.expiringDays));
        }
        return false;
    default:
        return false;
    }
}

void CKxManagerDlg::handleActivation() {
    if (isMinimized() || !isVisible()) {
        m_tray.menuText = LookupText(textid::ToggleShown);
        RestoreFromTray(this);
    } else {
        raise();
        activateWindow();
    }
}

bool CKxManagerDlg::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this)
                return true;
        }
        return false;
    }
    // Every receiver of bus messages in the process gets its own copy of a
    // broadcast, and this filter sees them all: only the window's own copy counts.
    if (e->type() != BusMessageEvent::eventType() || !m_initialised || watched != this)
        return false;
    const auto* message = static_cast<const BusMessageEvent*>(e);
    if (message->message() == DeviceEventMessage() && DeviceEventMessage() != 0)
        return handleDeviceEvent(message->wParam(), message->addressed());
    if (message->message() == ActivationMessage() && ActivationMessage() != 0)
        handleActivation();
    return false;
}

void CKxManagerDlg::setVisible(bool visible) {
    if (visible)
        tokenList();
    QDialog::setVisible(visible);
}

bool CKxManagerDlg::event(QEvent* e) {
    if (e->type() == QEvent::Show)
        buildPages();
    if (e->type() == TrayCommandEvent::eventType()) {
        OnCommand(static_cast<TrayCommandEvent*>(e)->command());
        return true;
    }
    return QDialog::event(e);
}

void CKxManagerDlg::closeEvent(QCloseEvent* e) {
    // The title bar's close only hides the window; Exit ends the program.
    e->ignore();
    Toggle();
}

int CKxManagerDlg::exec() {
    if (!OnInitDialog())
        return QDialog::Rejected;
    if (!m_hiddenByStartMode)
        show();
    QEventLoop loop;
    m_loop = &loop;
    const int result = loop.exec(QEventLoop::DialogExec);
    m_loop = nullptr;
    return result;
}

void CKxManagerDlg::done(int result) {
    QDialog::done(result);
    if (m_loop)
        m_loop->exit(result);
}

void CKxManagerDlg::installUnknownEventPrompt() {
    QPointer<CKxManagerDlg> self(this);
    m_monitor->SetUnknownEventPrompt([self] {
        // Widgets live on the GUI thread: the monitor thread waits there for the
        // box to be closed.
        auto show = [] { ShowModalMessage(nullptr, "else", "else"); };
        if (QThread::currentThread() == qApp->thread())
            show();
        else if (self)
            QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
    });
}

} // namespace kx
