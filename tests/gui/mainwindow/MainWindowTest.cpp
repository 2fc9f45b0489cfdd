// The main window on the offscreen platform with the virtual token middleware
// and a fake tray: start with and without tokens, insertion and removal, which
// page shows after a token or page choice, device event codes addressed to the
// window or broadcast, Enter/Escape, close versus Exit, and a desktop without a
// tray host. Message boxes are captured, so nothing waits for a user.
#include "app/CKxManagerDlg.h"

#include "app/CKxManagerApp.h"
#include "controls/CXKeyboard.h"
#include "controls/CXTOutlookBar.h"
#include "controls/MessageCapture.h"
#include "controls/QtTrayShell.h"
#include "controls/TrayCommandEvent.h"
#include "controls/TrayMenu.h"
#include "monitor/DeviceMonitor.h"
#include "monitor/InsertChecks.h"
#include "platform/BusMessageEvent.h"
#include "platform/MessageBus.h"
#include "support/ScopedConfigValue.h"
#include "support/ScopedTextOverride.h"
#include "text/ConfigKeys.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"
#include "unit/FakeTrayShell.h"
#include "unit/PlatformTestSupport.h"
#include "unit/SimHarness.h"

#include "gui/GuiTestSupport.h"
#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>

#include <QMenu>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using kx::CKxManagerDlg;
using kxtest::SimHarness;

namespace {

QApplication& app() {
    // Broadcasts stay inside this process.
    return kxtest::guiApplication("mainwindow_test", kxtest::Broadcasts::ThisProcess);
}

using kxtest::waitUntil;

kx::DeviceMonitor& monitor() {
    return kx::GetDeviceMonitor(nullptr);
}

// Whether a window of this process has started the monitor thread.
bool g_monitorRunning = false;

QStringList rows(CKxManagerDlg& w) {
    QStringList out;
    QTableWidget* list = w.tokenList();
    for (int i = 0; list && i < list->rowCount(); ++i)
        out << list->item(i, 1)->text();
    return out;
}

int selectedRow(CKxManagerDlg& w) {
    QTableWidget* list = w.tokenList();
    for (int i = 0; list && i < list->rowCount(); ++i)
        if (list->item(i, 1)->isSelected())
            return i;
    return -1;
}

QString prompt(CKxManagerDlg& w) {
    return w.findChild<QLabel*>(QStringLiteral("promptLabel"))->text();
}

// The page a user would see: 0 device, 1 certificates, 2 PIN, -1 none.
int visiblePage(CKxManagerDlg& w) {
    int page = -1;
    int shown = 0;
    const char* names[] = {"keyInfoPage", "certPage", "pinPage"};
    for (int i = 0; i < 3; ++i) {
        QWidget* p = w.findChild<QWidget*>(QLatin1String(names[i]));
        if (p && p->isVisibleTo(&w)) {
            page = i;
            ++shown;
        }
    }
    return shown > 1 ? 99 : page;
}

QString text(uint32_t id) {
    return QString::fromStdString(kx::LookupText(id));
}

// Stands in for the window while tokens are plugged before it starts.
class InsertionCounter : public QObject {
public:
    size_t inserted = 0;
    bool event(QEvent* e) override {
        if (e->type() == kx::BusMessageEvent::eventType()) {
            if (static_cast<kx::BusMessageEvent*>(e)->wParam() == kx::DeviceEventInserted)
                ++inserted;
            return true;
        }
        return QObject::event(e);
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    // One reader directory for the whole process: the monitor thread, started by
    // the first window, keeps watching the directory it found.
    static void SetUpTestSuite() {
        app();
        if (!s_sim)
            s_sim = new SimHarness();
    }

    // Without a monitor thread nothing watches the reader folder any more.
    static void TearDownTestSuite() {
        if (!g_monitorRunning) {
            delete s_sim;
            s_sim = nullptr;
        }
    }

    // Before the middleware is unloaded at exit, the monitor thread must have left it.
    static void stopMonitorAtExit() {
        if (g_monitorRunning)
            monitor().JoinMonitorThread([] { SimHarness::tksim({"wake"}); });
        delete s_sim;
        s_sim = nullptr;
    }

    void SetUp() override {
        // The first window of the process makes the first enumeration, as at a
        // real start; only a monitor that earlier tests started is reset here.
        if (g_monitorRunning)
            monitor().lastPage = -1;
        CKxManagerDlg::SetProcessEndHook([this](int code) { m_endedWith = code; });
    }

    void TearDown() override {
        m_window.reset();
        for (const char* reader : {SimHarness::kReader0, SimHarness::kReader1, SimHarness::kReader2,
                                   SimHarness::kReader3})
            s_sim->remove(reader);
        if (g_monitorRunning)
            waitUntil([] { return monitor().DeviceCount() == 0; });
        CKxManagerDlg::SetProcessEndHook({});
    }

    std::string token(const std::string& label) {
        // Token files live for the whole suite: every one gets a name of its own.
        static int made = 0;
        const std::string t =
            s_sim->makeToken(label + std::to_string(++made) + ".tok", {"--label", label});
        EXPECT_FALSE(t.empty());
        return t;
    }

    // Plugs tokens before the window starts. With the monitor thread already
    // running (an earlier test in this process) its insertion handling lists
    // them; their announcements go elsewhere, and once the window is open the
    // list is enumerated again as a first start does.
    void plugBeforeStart(const std::vector<std::pair<std::string, const char*>>& tokens) {
        InsertionCounter counter;
        if (g_monitorRunning)
            monitor().mainWindow = &counter;
        for (const auto& [label, reader] : tokens)
            ASSERT_TRUE(s_sim->insert(token(label), reader));
        if (g_monitorRunning) {
            const bool all = waitUntil([&] { return counter.inserted == tokens.size(); });
            monitor().mainWindow = nullptr;
            ASSERT_TRUE(all);
            m_enumerateAfterOpen = true;
        }
    }

    CKxManagerDlg& open() {
        m_window = std::make_unique<CKxManagerDlg>(nullptr, &m_shell);
        EXPECT_TRUE(m_window->OnInitDialog());
        // Registered after the middleware's own exit handler, so it runs first.
        static const bool registered = [] { return std::atexit(stopMonitorAtExit) == 0; }();
        EXPECT_TRUE(registered);
        g_monitorRunning = true;
        if (m_enumerateAfterOpen)
            monitor().RefreshDevices();
        QCoreApplication::processEvents();
        return *m_window;
    }

    bool waitForBalloons(qsizetype count) {
        return waitUntil([&] { return balloons().size() >= count; });
    }

    // The balloons the window had the tray show, oldest first.
    QStringList balloons() const {
        QStringList shown;
        for (const std::string& text : m_shell.balloonsShown)
            shown.append(QString::fromStdString(text));
        return shown;
    }

    static SimHarness* s_sim;
    FakeTrayShell m_shell;
    kx::MessageCapture m_capture;
    std::unique_ptr<CKxManagerDlg> m_window;
    int m_endedWith = -1;
    bool m_enumerateAfterOpen = false;
};

SimHarness* MainWindowTest::s_sim = nullptr;

// First, while no monitor thread uses the loaded middleware.
TEST_F(MainWindowTest, MiddlewareWithoutConnectEndsWithMessage) {
    if (g_monitorRunning)
        GTEST_SKIP() << "the middleware is in use by an earlier test's monitor thread";
    kx::UnloadFunctionTable();
    {
        kxtest::ScopedTextOverride library(65531, std::string("libtkmw_noconnect.so"));
        CKxManagerDlg window(nullptr, &m_shell);
        EXPECT_FALSE(window.OnInitDialog());
        EXPECT_EQ(m_endedWith, 0);
        const auto messages = m_capture.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "Manage Tool install wrong!");
        EXPECT_EQ(messages[0].title, "Marlo manage tool");
        EXPECT_TRUE(m_shell.calls.empty()) << "no tray icon before the check";
    }
    kx::UnloadFunctionTable();
}

TEST_F(MainWindowTest, StartsInTrayWithoutTokens) {
    CKxManagerDlg& w = open();
    ASSERT_TRUE(waitUntil([] { return true; }));
    EXPECT_TRUE(w.windowTitle().startsWith(text(10019) + "(V"));
    EXPECT_TRUE(w.windowTitle().endsWith(")"));
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(m_shell.iconInTray);
    EXPECT_EQ(w.toggleText(), "Maximise");
    EXPECT_EQ(prompt(w), "No device detected!");
    EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("welcomeLabel"))->text(),
              "Welcome use Marlo Manager Tool!");
    EXPECT_TRUE(rows(w).isEmpty());
    EXPECT_EQ(visiblePage(w), -1);
    EXPECT_TRUE(balloons().isEmpty());
}

TEST_F(MainWindowTest, StartsWithTokenSelectedButNoPage) {
    plugBeforeStart({{"Alpha", SimHarness::kReader0}, {"Beta", SimHarness::kReader1}});
    CKxManagerDlg& w = open();
    ASSERT_TRUE(waitUntil([&] { return selectedRow(w) == 0; }));
    EXPECT_EQ(rows(w), QStringList({"Alpha", "Beta"}));
    EXPECT_EQ(prompt(w), text(10001));
    EXPECT_EQ(visiblePage(w), -1);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(balloons().isEmpty())
        << "tokens found at start are not announced: " << balloons().join(",").toStdString();
}

// With accessibility on, every refill of the token list announces its selection
// changes for single rows, and each announcement asks the list's accessible
// object for the row's cell. A list that made a new cell object for every
// question (and never freed it, as the tree view does) grew the manager with
// every insertion and removal. The cells are kept: the same one answers again,
// and a refill keeps the count of objects bounded by the rows shown.
TEST_F(MainWindowTest, TokenListKeepsOneAccessibleObjectPerCell) {
    // As with a screen reader (or the accessibility bus) present.
    struct AccessibilityOn {
        AccessibilityOn() { QAccessible::setActive(true); }
        ~AccessibilityOn() { QAccessible::setActive(false); }
    } accessibility;
    plugBeforeStart({{"Alpha", SimHarness::kReader0}, {"Beta", SimHarness::kReader1}});
    CKxManagerDlg& w = open();
    ASSERT_TRUE(waitUntil([&] { return rows(w).size() == 2 && selectedRow(w) == 0; }));
    auto* list = w.findChild<QAbstractItemView*>(QStringLiteral("tokenList"));
    ASSERT_TRUE(list);
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list);
    ASSERT_TRUE(view && view->tableInterface());
    QAccessibleInterface* name = view->tableInterface()->cellAt(1, 1);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(QAccessible::Name), "Beta");
    const int index = view->indexOfChild(name);
    ASSERT_GE(index, 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(view->child(index), name) << "question " << i;
        ASSERT_EQ(view->tableInterface()->cellAt(1, 1), name) << "question " << i;
    }

    // A refill after a removal hands out cells of the rows now shown.
    ASSERT_TRUE(s_sim->remove(SimHarness::kReader0));
    ASSERT_TRUE(waitUntil([&] { return rows(w) == QStringList({"Beta"}); }));
    QAccessibleInterface* left = view->tableInterface()->cellAt(0, 1);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->text(QAccessible::Name), "Beta");
    EXPECT_EQ(view->child(view->indexOfChild(left)), left);
}

TEST_F(MainWindowTest, InsertionAndRemovalUpdateListBalloonsAndPrompt) {
    CKxManagerDlg& w = open();
    ASSERT_TRUE(s_sim->insert(token("Alpha"), SimHarness::kReader0));
    ASSERT_TRUE(waitForBalloons(1));
    EXPECT_EQ(balloons().last(), "USBKEY insert");
    EXPECT_EQ(m_shell.balloonsShown.back(), "USBKEY insert");
    EXPECT_EQ(m_shell.calls.back().data.balloonTimeoutMs, 10000u);
    EXPECT_EQ(m_shell.calls.back().data.balloonIconFlags, 0u);
    EXPECT_EQ(rows(w), QStringList({"Alpha"}));
    EXPECT_EQ(selectedRow(w), 0);
    EXPECT_EQ(prompt(w), text(10001));
    EXPECT_FALSE(w.isVisible()) << "an insertion leaves the window in the tray";
    EXPECT_EQ(w.toggleText(), "Maximise");

    ASSERT_TRUE(s_sim->insert(token("Beta"), SimHarness::kReader1));
    ASSERT_TRUE(waitForBalloons(2));
    EXPECT_EQ(rows(w), QStringList({"Alpha", "Beta"}));
    EXPECT_EQ(selectedRow(w), 0) << "the first token stays current";

    ASSERT_TRUE(s_sim->remove(SimHarness::kReader0));
    ASSERT_TRUE(waitForBalloons(3));
    EXPECT_EQ(balloons().last(), "USBKEY remove");
    EXPECT_EQ(rows(w), QStringList({"Beta"}));
    EXPECT_EQ(selectedRow(w), 0);
    EXPECT_EQ(prompt(w), text(10001)) << "a token is still there";

    ASSERT_TRUE(s_sim->remove(SimHarness::kReader1));
    ASSERT_TRUE(waitForBalloons(4));
    EXPECT_EQ(balloons().last(), "USBKEY remove");
    EXPECT_TRUE(rows(w).isEmpty());
    EXPECT_EQ(prompt(w), "No device detected!");
    EXPECT_EQ(visiblePage(w), -1);
}

TEST_F(MainWindowTest, ChosenPageFollowsTokenChoiceAndRefills) {
    plugBeforeStart({{"Alpha", SimHarness::kReader0}, {"Beta", SimHarness::kReader1}});
    CKxManagerDlg& w = open();
    ASSERT_TRUE(waitUntil([&] { return selectedRow(w) == 0; }));
    w.Toggle();
    ASSERT_TRUE(w.isVisible());
    auto* bar = w.findChild<kx::CXTOutlookBar*>(QStringLiteral("navigationBar"));
    auto* list = w.findChild<QTableWidget*>(QStringLiteral("tokenList"));
    ASSERT_TRUE(bar && list);
    // The list's header, hidden while the window started in the tray, shows
    // above the rows.
    EXPECT_TRUE(list->horizontalHeader()->isVisible());
    EXPECT_EQ(list->horizontalHeaderItem(1)->text(), QStringLiteral("Name"));
    EXPECT_GE(list->viewport()->y(), list->horizontalHeader()->height());
    EXPECT_GT(list->horizontalHeader()->height(), 0);

    // Without a chosen page, picking a token moves the current mark only.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(1, 1)).center());
    EXPECT_EQ(monitor().Devices()[1].isCurrent, 1);
    EXPECT_EQ(monitor().Devices()[0].isCurrent, 0);
    EXPECT_EQ(visiblePage(w), -1);

    struct Case {
        int entry;
        int page;
    };
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{0, 0}}) {
        SCOPED_TRACE(c.entry);
        QTest::mouseClick(bar->viewport(), Qt::LeftButton, {},
                          bar->visualItemRect(bar->item(c.entry)).center());
        EXPECT_EQ(monitor().lastPage, c.entry);
        EXPECT_EQ(visiblePage(w), c.page);
        EXPECT_EQ(bar->currentItem(), c.entry);
    }

    // The PIN page's box shows the window's keyboard; another page hides it.
    w.SelectPage(2);
    auto* keyboardBox = w.findChild<QCheckBox*>(QStringLiteral("pinKeyboardCheck"));
    ASSERT_TRUE(keyboardBox);
    keyboardBox->click();
    const auto keyboards = w.findChildren<kx::CXKeyboard*>();
    ASSERT_EQ(keyboards.size(), 1);
    EXPECT_TRUE(keyboards[0]->isVisible());
    w.SelectPage(0);
    EXPECT_FALSE(keyboards[0]->isVisible());

    // A chosen page comes back after a token choice; the bar's mark is cleared.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0, 1)).center());
    EXPECT_EQ(monitor().Devices()[0].isCurrent, 1);
    EXPECT_EQ(visiblePage(w), 0);
    EXPECT_EQ(bar->currentItem(), -1);

    // And after an insertion refills the list.
    w.SelectPage(1);
    ASSERT_TRUE(s_sim->insert(token("Gamma"), SimHarness::kReader2));
    ASSERT_TRUE(waitForBalloons(1));
    EXPECT_EQ(rows(w).size(), 3);
    EXPECT_EQ(visiblePage(w), 1);
    EXPECT_EQ(bar->currentItem(), -1);

    // Index 3 is remembered but shows nothing.
    w.SelectPage(3);
    EXPECT_EQ(monitor().lastPage, 3);
    EXPECT_EQ(visiblePage(w), -1);
}

TEST_F(MainWindowTest, DeviceCodesAddressedOrBroadcast) {
    struct Case {
        quint64 code;
        bool addressed;
        const char* balloon; // nullptr: none
        bool visibleAfter;
        int page;
    };
    const std::vector<Case> cases = {
        {1, true, "USBKEY insert", false, -1},
        {1, false, nullptr, false, -1},
        {9, true, "USBKEY remove", false, -1},
        {9, false, nullptr, false, -1},
        {4, false, "Begin sign", false, -1},
        {5, true, "Success sign", false, -1},
        {6, false, "Begin produce RSA", false, -1},
        {7, false, "Success produce RSA", false, -1},
        {3, false, "", false, 1},
        {0, true, nullptr, false, -1},
        {2, false, nullptr, false, -1},
        {8, false, nullptr, false, -1},
        {65, false, nullptr, true, -1},
    };
    CKxManagerDlg& w = open();
    // Another receiver of bus messages in the process (a logger, say) gets its own
    // copy of every broadcast; the window still handles each message once.
    kxtest::Recorder otherReceiver;
    kx::MessageBus::AddReceiver(&otherReceiver);
    const int message = kx::DeviceEventMessage();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "code " << c.code << (c.addressed ? " posted" : " copy"));
        if (w.isVisible())
            w.Toggle();
        w.ShowPage(-1);
        const qsizetype before = balloons().size();
        if (c.addressed)
            kx::MessageBus::Post(&w, message, c.code, 0);
        else
            kx::MessageBus::DeliverCopy(kx::kDeviceEventMessageName, c.code, 0);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        if (c.balloon) {
            ASSERT_EQ(balloons().size(), before + 1);
            EXPECT_EQ(balloons().last().toStdString(), c.balloon);
        } else {
            EXPECT_EQ(balloons().size(), before);
        }
        EXPECT_EQ(w.isVisible(), c.visibleAfter);
        if (c.visibleAfter) {
            EXPECT_EQ(w.toggleText(), "Minimise to system tray");
        }
        EXPECT_EQ(visiblePage(w), c.page);
    }
    kx::MessageBus::RemoveReceiver(&otherReceiver);
}

TEST_F(MainWindowTest, ReminderBalloonsWithTheSwitchOn) {
    const std::string reminder = "\r\n    Your cert will overdue after 5 days,  Please renew";
    struct Case {
        quint64 code;
        bool addressed;
        int32_t expiring; // one certificate with 5 days left, or none
        std::vector<std::string> balloons;
    };
    const std::vector<Case> cases = {
        {1, true, 1, {"USBKEY insert", reminder}},
        {1, true, 0, {"USBKEY insert"}}, // an empty reminder is not shown
        {1, false, 1, {}},               // only the insertion addressed here
        {8, false, 1, {reminder}},
        {8, true, 0, {""}}, // code 8 shows the reminder whatever its text
    };
    CKxManagerDlg& w = open();
    kxtest::ScopedConfigValue reminderOn(kx::keys::ReminderSwitch, 1);
    const int message = kx::DeviceEventMessage();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "code " << c.code << (c.addressed ? " posted" : " copy") << ", "
                     << c.expiring << " expiring");
        kx::ReminderCounters& counters = kx::GetReminderCounters();
        counters.Reset();
        counters.expiringCount = c.expiring;
        counters.expiringDays = 5;
        const size_t before = m_shell.balloonsShown.size();
        if (c.addressed)
            kx::MessageBus::Post(&w, message, c.code, 0);
        else
            kx::MessageBus::DeliverCopy(kx::kDeviceEventMessageName, c.code, 0);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const std::vector<std::string> shown(m_shell.balloonsShown.begin() + before,
                                             m_shell.balloonsShown.end());
        EXPECT_EQ(shown, c.balloons);
    }
    kx::GetReminderCounters().Reset();
}

// Started in the tray, the window makes its token list when it is first shown.
// The list then holds what the fills made while it was hidden listed, the
// current token selected, above the navigation bar, rows 22 pixels high, and
// takes the focus; the bar's entries, measured then too, leave room below the
// icon for a caption line.
TEST_F(MainWindowTest, FirstShowListsWhatTheTrayStartFilled) {
    plugBeforeStart({{"Alpha", SimHarness::kReader0}});
    CKxManagerDlg& w = open();
    ASSERT_TRUE(s_sim->insert(token("Beta"), SimHarness::kReader1));
    ASSERT_TRUE(waitForBalloons(1));
    ASSERT_EQ(w.findChild<QTableWidget*>(QStringLiteral("tokenList")), nullptr)
        << "the list is made when first shown";

    w.Toggle();
    ASSERT_TRUE(w.isVisible());
    auto* list = w.findChild<QTableWidget*>(QStringLiteral("tokenList"));
    auto* bar = w.findChild<kx::CXTOutlookBar*>(QStringLiteral("navigationBar"));
    ASSERT_TRUE(list && bar);
    EXPECT_EQ(rows(w), QStringList({"Alpha", "Beta"}));
    EXPECT_EQ(selectedRow(w), 0);
    EXPECT_EQ(list->item(0, 0)->data(Qt::UserRole).toInt(), 1);
    EXPECT_EQ(list->rowHeight(1), 22);
    EXPECT_EQ(w.focusWidget(), list);
    EXPECT_EQ(list->accessibleName(), "Tokens");
    EXPECT_LT(list->geometry().bottom(), bar->mapTo(&w, QPoint(0, 0)).y());

    const int captionTop = 15 + bar->iconSize().height() + 5;
    ASSERT_EQ(bar->count(), 3);
    for (int i = 0; i < bar->count(); ++i)
        EXPECT_GE(bar->visualItemRect(bar->item(i)).height() - captionTop,
                  bar->fontMetrics().height())
            << "entry " << i;
}

TEST_F(MainWindowTest, EnterAndEscapeDoNothing) {
    plugBeforeStart({{"Alpha", SimHarness::kReader0}});
    CKxManagerDlg& w = open();
    w.Toggle();
    ASSERT_TRUE(w.isVisible());
    auto* list = w.findChild<QTableWidget*>(QStringLiteral("tokenList"));
    for (QWidget* target : {static_cast<QWidget*>(&w), static_cast<QWidget*>(list)}) {
        for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(::testing::Message()
                         << target->objectName().toStdString() << " key " << key);
            QTest::keyClick(target, key);
            EXPECT_TRUE(w.isVisible());
            EXPECT_EQ(w.result(), 0);
        }
    }
}

TEST_F(MainWindowTest, CloseHidesAndOnlyExitWithOkEnds) {
    CKxManagerDlg& w = open();
    bool finished = false;
    QObject::connect(&w, &QDialog::finished, [&] { finished = true; });

    w.Toggle();
    ASSERT_TRUE(w.isVisible());
    EXPECT_EQ(w.toggleText(), "Minimise to system tray");
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.toggleText(), "Maximise");
    EXPECT_FALSE(finished);

    m_capture.setNextAnswer(kx::MessageAnswer::Cancel);
    w.OnCommand(kx::kCmdExit);
    EXPECT_FALSE(finished);
    const auto asked = m_capture.messages();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, kx::MessageCapture::Kind::Modal);
    EXPECT_EQ(asked[0].text,
              "Are you assure to quit?\rYou will can't use Usbkey service if you quit!");
    EXPECT_EQ(asked[0].title, "Marlo manage tool");
    EXPECT_EQ(asked[0].buttons, kx::MessageButtons::OkCancel);
    EXPECT_EQ(asked[0].icon, kx::MessageIcon::Information);
    EXPECT_EQ(asked[0].owner, &w);

    // Exit with OK from the tray menu ends the modal run.
    m_capture.setNextAnswer(kx::MessageAnswer::Ok);
    bool guardFired = false;
    QTimer::singleShot(0, &w, [&] { w.OnCommand(kx::kCmdExit); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        guardFired = true;
        w.done(QDialog::Accepted);
    });
    guard.start(20000);
    w.exec();
    EXPECT_FALSE(guardFired);
    EXPECT_TRUE(finished);
}

TEST_F(MainWindowTest, TrayClicksReachTheWindow) {
    CKxManagerDlg& w = open();
    auto& tray = w.tray();
    tray.WindowProc(CKxManagerDlg::kTrayCallbackMessage, CKxManagerDlg::kTrayIconId,
                    kx::kTrayMouseLeftDoubleClick);
    ASSERT_TRUE(waitUntil([&] { return w.isVisible(); }));
    EXPECT_EQ(w.toggleText(), "Minimise to system tray");

    tray.WindowProc(CKxManagerDlg::kTrayCallbackMessage, CKxManagerDlg::kTrayIconId,
                    kx::kTrayMouseRightUp);
    ASSERT_TRUE(m_shell.lastPopup.has_value());
    EXPECT_EQ(m_shell.lastPopup->items()[1].text, "Minimise to system tray");
    EXPECT_EQ(m_shell.lastPopup->defaultPosition(), 1);
    EXPECT_EQ(m_shell.lastPopupOwner, &w);
}

// "About manager tool" from the tray opens the About box modally, over the
// window even while it hides in the tray.
TEST_F(MainWindowTest, AboutCommandShowsAboutBox) {
    CKxManagerDlg& w = open();
    struct Seen {
        bool modal = false;
        QString title, version, copyright, middleware;
    } seen;
    kx::TrayCommandEvent::post(&w, kx::kCmdAbout);
    // Runs inside the box's own event loop.
    QTimer::singleShot(0, &w, [&] {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != QStringLiteral("aboutBox"))
            return;
        seen.modal = true;
        seen.title = box->windowTitle();
        seen.version = box->findChild<QLabel*>(QStringLiteral("aboutVersion"))->text();
        seen.copyright = box->findChild<QLabel*>(QStringLiteral("aboutCopyright"))->text();
        seen.middleware = box->findChild<QLabel*>(QStringLiteral("aboutMiddleware"))->text();
        box->accept();
    });
    // Closes a box that the check above did not recognise, so the test cannot hang.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });
    guard.start(20000);
    QCoreApplication::sendPostedEvents(&w);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.title, text(10019));
    EXPECT_EQ(seen.version, "Marlo Manage v1.0");
    EXPECT_EQ(seen.copyright, text(10009));
    // Which middleware serves the tokens: the file that was loaded.
    EXPECT_EQ(seen.middleware.toStdString(), kx::LoadedLibraryPath());
    EXPECT_TRUE(seen.middleware.endsWith(QStringLiteral("/libtkmw_a.so")));
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, WorksWithoutTrayHostAndDocksWhenOneAppears) {
    m_shell.hostPresent = false;
    CKxManagerDlg& w = open();
    EXPECT_FALSE(m_shell.iconInTray);
    EXPECT_EQ(w.toggleText(), "Maximise");
    ASSERT_TRUE(s_sim->insert(token("Alpha"), SimHarness::kReader0));
    ASSERT_TRUE(waitUntil([&] { return rows(w).size() == 1; }));
    EXPECT_EQ(prompt(w), text(10001));

    m_shell.hostPresent = true;
    w.tray().WindowProc(kx::TaskbarCreatedMessage, 0, 0);
    EXPECT_TRUE(m_shell.iconInTray);
    w.tray().WindowProc(CKxManagerDlg::kTrayCallbackMessage, CKxManagerDlg::kTrayIconId,
                        kx::kTrayMouseLeftDoubleClick);
    EXPECT_TRUE(waitUntil([&] { return w.isVisible(); }));
}

// A second start's activation message brings the window forward: out of the
// tray or out of its minimised state with the toggle text for a shown window,
// or, already shown, it stays as it is.
TEST_F(MainWindowTest, ActivationMessageBringsWindowForward) {
    CKxManagerDlg& w = open();
    if (kx::ActivationMessage() == 0) {
        // Start-up registers the message; its instance lock goes to a folder of
        // its own, and the language it chooses is put back.
        static QTemporaryDir runtime;
        ASSERT_TRUE(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        const uint16_t language = kx::UiLanguage();
        kx::CKxManagerApp([](kx::CKxManagerApp&) {}).InitInstance();
        kx::SetUiLanguage(language);
        ASSERT_NE(kx::ActivationMessage(), 0);
    }
    const std::string name = kx::MessageBus::MessageName(kx::ActivationMessage());
    struct Case {
        const char* name;
        bool shown, minimised;
        std::string toggleAfter;
    };
    const std::vector<Case> cases = {
        {"in the tray", false, false, "Minimise to system tray"},
        {"minimised", true, true, "Minimise to system tray"},
        {"shown", true, false, "left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (w.isVisible() != c.shown)
            w.Toggle();
        if (c.minimised)
            w.setWindowState(w.windowState() | Qt::WindowMinimized);
        w.tray().menuText = "left alone";
        ASSERT_TRUE(kx::MessageBus::DeliverCopy(name, 0, 0));
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.isMinimized());
        EXPECT_EQ(w.toggleText(), c.toggleAfter);
    }
}

// The monitor meets an event code it does not know: the "else" box is shown on
// the GUI thread while the monitor thread waits, then the list is rebuilt.
TEST_F(MainWindowTest, UnknownMiddlewareEventShowsElseBox) {
    plugBeforeStart({{"Alpha", SimHarness::kReader0}});
    CKxManagerDlg& w = open();
    ASSERT_TRUE(waitUntil([&] { return rows(w).size() == 1; }));
    ASSERT_EQ(SimHarness::tksim({"event", SimHarness::kReader0, "7"}), 0);
    ASSERT_TRUE(waitUntil([&] { return !m_capture.messages().empty(); }));
    const auto shown = m_capture.messages();
    EXPECT_EQ(shown[0].kind, kx::MessageCapture::Kind::Modal);
    EXPECT_EQ(shown[0].text, "else");
    EXPECT_EQ(shown[0].title, "else");
    EXPECT_EQ(shown[0].owner, nullptr);
    EXPECT_TRUE(waitUntil([&] { return rows(w) == QStringList({"Alpha"}); }));
}

// The navigation bar reports the entry that was under the pointer when the
// button went up, also when the release itself lands outside the bar or between
// entries; a press and release that never touch an entry report nothing.
TEST(CXTOutlookBarTest, ReleaseReportsEntryLastUnderPointer) {
    app();
    struct Case {
        const char* name;
        int pressOn;   // entry under the press, -1: below the entries
        int moveOver;  // entry passed while the button is down, -1: none
        int releaseAt; // entry under the release, -1: outside the bar
        std::vector<int> reported;
    };
    const std::vector<Case> cases = {
        {"click", 1, -1, 1, {1}},
        {"dragged to another entry", 0, 2, 2, {2}},
        {"released outside", 1, -1, -1, {1}},
        {"dragged, then released outside", 0, 2, -1, {2}},
        {"never on an entry", -1, -1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget owner;
        owner.resize(180, 400);
        kx::CXTOutlookBar bar(&owner, 1010);
        bar.resize(180, 400);
        for (const char* caption : {"Device info", "Cert manager", "Pin manage"})
            bar.addItem(174, caption);
        owner.show();
        std::vector<int> reported;
        QObject::connect(&bar, &kx::CXTOutlookBar::navigate, [&](int index, int id) {
            EXPECT_EQ(id, 1010);
            reported.push_back(index);
        });
        auto at = [&](int entry) {
            if (entry >= 0)
                return bar.visualItemRect(bar.item(entry)).center();
            const QRect last = bar.visualItemRect(bar.item(bar.count() - 1));
            return QPoint(last.center().x(), last.bottom() + 40);
        };
        QTest::mousePress(bar.viewport(), Qt::LeftButton, {}, at(c.pressOn));
        if (c.moveOver >= 0)
            QTest::mouseMove(bar.viewport(), at(c.moveOver));
        const QPoint release = c.releaseAt >= 0 ? at(c.releaseAt) : QPoint(-30, -30);
        QTest::mouseRelease(bar.viewport(), Qt::LeftButton, {}, release);
        EXPECT_EQ(reported, c.reported);
    }
}

// A caption wider than its entry stays on one line (ending in an ellipsis): its
// entry is painted as tall as one with a short caption.
TEST(CXTOutlookBarTest, LongCaptionStaysOnOneLine) {
    app();
    auto paintedRows = [](const std::string& caption) {
        QWidget owner;
        kx::CXTOutlookBar bar(&owner, 1010);
        bar.setColours(0xA28F87, 0xFFFFFF);
        bar.resize(180, 200);
        bar.addItem(141, caption);
        const QRect rect = bar.visualItemRect(bar.item(0));
        const QImage image = bar.viewport()->grab().toImage();
        const QRgb background = image.pixel(rect.right(), rect.bottom());
        int first = -1, last = -1;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                if (image.pixel(x, y) != background) {
                    first = first < 0 ? y : first;
                    last = y;
                    break;
                }
        return last - first;
    };
    const int shortRows = paintedRows("Pin manage");
    ASSERT_GT(shortRows, 0);
    EXPECT_LE(paintedRows("Certificate manager of every token plugged into this computer"),
              shortRows);
}

// The desktop tray's menu: entries in order, the default one bold, and a chosen
// entry reaching its owner as a command.
TEST(QtTrayShellTest, PopupMenuPostsChosenCommand) {
    app();
    class Target : public QObject {
    public:
        std::vector<uint32_t> commands;
        bool event(QEvent* e) override {
            if (e->type() != kx::TrayCommandEvent::eventType())
                return QObject::event(e);
            commands.push_back(static_cast<kx::TrayCommandEvent*>(e)->command());
            return true;
        }
    } target;
    kx::QtTrayShell shell;
    kx::TrayMenu popup = kx::LoadProgramMenu(kx::kTrayMenuResource)->front();
    popup.setDefaultItem(1, true);
    popup.modifyByPosition(1, kx::kCmdToggle, "Maximise");
    shell.trackPopupMenu(popup, &target);
    QMenu* menu = shell.lastMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    const QStringList texts = {"About manager tool", "Maximise", "Refresh", "Exit"};
    for (int i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i]->text(), texts[i]);
        EXPECT_EQ(actions[i]->font().bold(), i == 1);
    }
    EXPECT_EQ(menu->defaultAction(), actions[1]);
    actions[2]->trigger();
    QCoreApplication::sendPostedEvents(&target);
    EXPECT_EQ(target.commands, std::vector<uint32_t>{kx::kCmdRefresh});
    menu->hide();
}

} // namespace
