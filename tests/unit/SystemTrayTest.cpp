// The tray state machine against a fake shell: adds that fail and are retried
// when the tray host comes back, hidden/removed transitions, clicks on the icon,
// balloons and the field limits of the icon record.
#include "controls/CSystemTray.h"
#include "controls/MySystemTray.h"
#include "controls/TrayCommandEvent.h"
#include "controls/TrayMenu.h"
#include "text/TextLookup.h"
#include "unit/FakeTrayShell.h"

#include <QCoreApplication>
#include <QObject>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

using namespace kx;

namespace {

// Callback message and icon id that every create passes; tests send kCallback with this id to
// WindowProc to stand in for clicks, and any other id is ignored.
constexpr uint32_t kCallback = 0x800A;
constexpr uint32_t kIconId = 4;

// Records the command of each TrayCommandEvent posted to it and consumes the event; other events
// go to QObject.
class CommandRecorder : public QObject {
public:
    std::vector<uint32_t> commands;
    bool event(QEvent* e) override {
        if (e->type() == TrayCommandEvent::eventType()) {
            commands.push_back(static_cast<TrayCommandEvent*>(e)->command());
            return true;
        }
        return QObject::event(e);
    }
};

// Menu loader that finds no resource, used to test a tray whose clicks have no menu to act on.
std::optional<MenuResource> NoMenus(uint32_t) {
    return std::nullopt;
}

class SystemTrayTest : public ::testing::Test {
protected:
    // QCoreApplication keeps references to argc and argv, so these are static. The instance is
    // made only once and never deleted, and it is skipped when another suite already made one.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "tray_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    // Defaults: the tip "KxManager", icon 174, a warning balloon icon and a timeout of 10 that
    // reaches the shell as 10000 ms. The balloon is an empty string rather than nullopt.
    int create(CSystemTray& tray, bool hidden = false,
               std::optional<std::string> balloon = std::string()) {
        return tray.CreateTrayIcon(LoadProgramMenu, nullptr, kCallback, "KxManager", 174, kIconId,
                                   hidden, balloon, std::string(), kTrayBalloonWarning, 10);
    }

    static std::vector<uint32_t> deliver(CommandRecorder& target) {
        // Runs the events already posted to target right away, so the commands the tray posted are
        // recorded before they are returned.
        QCoreApplication::sendPostedEvents(&target);
        return target.commands;
    }

    // gtest builds a fresh fixture for each test, so each test starts with an untouched fake
    // shell.
    FakeTrayShell shell;
};

TEST_F(SystemTrayTest, CreateFillsRecordAndTargetsIconWindow) {
    MySystemTray tray(shell);
    ASSERT_EQ(create(tray), 1);
    EXPECT_TRUE(shell.iconInTray);
    EXPECT_TRUE(tray.isShownInTray());
    EXPECT_FALSE(tray.isAddPending());
    ASSERT_EQ(shell.calls.size(), 1u);
    const TrayIconData& added = shell.calls[0].data;
    // Even with an empty balloon text, the add carries the info flag along with the message, icon
    // and tip flags.
    EXPECT_EQ(added.flags, kTrayFlagMessage | kTrayFlagIcon | kTrayFlagTip | kTrayFlagInfo);
    EXPECT_EQ(added.tip, "KxManager");
    EXPECT_EQ(added.callbackMessage, kCallback);
    EXPECT_EQ(added.balloonTimeoutMs, 10000u);
    EXPECT_EQ(added.balloonIconFlags, kTrayBalloonWarning);
    EXPECT_NE(added.window, nullptr);
    EXPECT_EQ(tray.TrayTarget(), added.window);
    EXPECT_EQ(tray.lastAddFlags(), added.flags);
}

// No tray host when the program starts: the add is refused, the icon stays
// wanted, and the host's arrival adds it with the flags of the first add.
TEST_F(SystemTrayTest, RefusedAddIsRetriedWhenTrayHostAppears) {
    shell.hostPresent = false;
    MySystemTray tray(shell);
    EXPECT_EQ(create(tray), 0);
    EXPECT_TRUE(tray.isRemoved());
    EXPECT_TRUE(tray.isAddPending());
    EXPECT_FALSE(tray.isHidden());
    EXPECT_EQ(tray.ShowTrayIcon(), 0);
    // The fake records the refused add too, and its flags are the ones the retry must repeat.
    const uint32_t firstFlags = shell.calls.front().data.flags;

    shell.hostPresent = true;
    // The calls are cleared so that only what the host's arrival causes is counted.
    shell.calls.clear();
    tray.WindowProc(TaskbarCreatedMessage, 0, 0);
    ASSERT_EQ(shell.calls.size(), 1u);
    EXPECT_EQ(shell.calls[0].operation, TrayShell::Add);
    EXPECT_EQ(shell.calls[0].data.flags, firstFlags);
    EXPECT_TRUE(shell.iconInTray);
    EXPECT_FALSE(tray.isAddPending());
    EXPECT_TRUE(tray.isShownInTray());

    // The host restarts: the icon comes back again, and a refused re-add keeps
    // waiting for the next appearance instead of giving up.
    shell.hostGone();
    // The host is away again, so this re-add is refused and the icon stays pending. A work-area
    // setting change then counts as a further chance to add it.
    tray.WindowProc(TaskbarCreatedMessage, 0, 0);
    EXPECT_TRUE(tray.isAddPending());
    shell.hostPresent = true;
    tray.WindowProc(kTraySettingChangeMessage, kTrayWorkAreaChanged, 0);
    EXPECT_TRUE(shell.iconInTray);
    EXPECT_FALSE(tray.isAddPending());
}

TEST_F(SystemTrayTest, HostArrivalLeavesIconsTakenOutOnPurpose) {
    struct Case {
        const char* name;
        std::function<void(CSystemTray&)> takeOut;
    };
    const std::vector<Case> cases = {
        {"removed", [](CSystemTray& t) { t.RemoveTrayIcon(); }},
        {"hidden", [](CSystemTray& t) { t.HideTrayIcon(); }},
        {"hidden while waiting for the host", [](CSystemTray& t) { t.HideTrayIcon(); }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        FakeTrayShell fake;
        // Only the third case starts without a host: its create is refused and left pending, and
        // hiding must cancel that pending add.
        fake.hostPresent = i != 2;
        MySystemTray tray(fake);
        tray.CreateTrayIcon(LoadProgramMenu, nullptr, kCallback, "tip", 174, kIconId, false,
                            std::nullopt, std::nullopt, 0, 10);
        cases[i].takeOut(tray);
        fake.hostGone();
        fake.hostPresent = true;
        // Adds are compared with the count before the arrival, because create itself already added
        // the icon in the first two cases.
        const size_t before = fake.count(TrayShell::Add);
        tray.WindowProc(TaskbarCreatedMessage, 0, 0);
        EXPECT_EQ(fake.count(TrayShell::Add), before);
        EXPECT_FALSE(fake.iconInTray);
    }
}

TEST_F(SystemTrayTest, HiddenAndRemovedTransitions) {
    struct Step {
        const char* what;
        std::function<int(CSystemTray&)> op;
        int result;
        bool hidden, removed, inTray;
    };
    // The steps run in order on one tray. Hide and remove both leave the icon hidden and removed,
    // repeating them still returns 1, an image change while hidden keeps it out of the tray, and a
    // plain add brings it back.
    const std::vector<Step> steps = {
        {"create", [this](CSystemTray& t) { return create(t); }, 1, false, false, true},
        {"hide", [](CSystemTray& t) { return t.HideTrayIcon(); }, 1, true, true, false},
        {"hide again", [](CSystemTray& t) { return t.HideTrayIcon(); }, 1, true, true, false},
        {"show", [](CSystemTray& t) { return t.ShowTrayIcon(); }, 1, false, false, true},
        {"show again", [](CSystemTray& t) { return t.ShowTrayIcon(); }, 1, false, false, true},
        {"add while in tray", [](CSystemTray& t) { return t.AddTrayIcon(); }, 1, false, false,
         true},
        {"image while shown", [](CSystemTray& t) { return t.SetTrayIconImage(141); }, 1, false,
         false, true},
        {"remove", [](CSystemTray& t) { return t.RemoveTrayIcon(); }, 1, true, true, false},
        {"remove again", [](CSystemTray& t) { return t.RemoveTrayIcon(); }, 1, true, true, false},
        {"image while hidden", [](CSystemTray& t) { return t.SetTrayIconImage(174); }, 1, true,
         true, false},
        {"add", [](CSystemTray& t) { return t.AddTrayIcon(); }, 1, false, false, true},
    };
    MySystemTray tray(shell);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.op(tray), s.result);
        EXPECT_EQ(tray.isHidden(), s.hidden);
        EXPECT_EQ(tray.isRemoved(), s.removed);
        EXPECT_EQ(shell.iconInTray, s.inTray);
    }
}

TEST_F(SystemTrayTest, CreateHiddenDependsOnBalloonSupport) {
    {
        MySystemTray tray(shell);
        EXPECT_EQ(create(tray, true), 1);
        ASSERT_EQ(shell.calls.size(), 1u);
        // With balloon support a hidden create is a single add that carries only the hidden state,
        // so the icon is hidden but not removed.
        EXPECT_EQ(shell.calls[0].data.flags, kTrayFlagState);
        EXPECT_EQ(shell.calls[0].data.state, kTrayStateHidden);
        EXPECT_TRUE(tray.isHidden());
        EXPECT_FALSE(tray.isRemoved());
        EXPECT_FALSE(shell.iconInTray);
        EXPECT_EQ(tray.ShowTrayIcon(), 0); // shown, though the result says it was hidden
        EXPECT_TRUE(shell.iconInTray);
        EXPECT_FALSE(tray.isHidden());
    }
    FakeTrayShell old;
    old.balloons = false;
    MySystemTray tray(old);
    EXPECT_EQ(tray.CreateTrayIcon(LoadProgramMenu, nullptr, kCallback, "tip", 174, kIconId, true,
                                  std::string("b"), std::nullopt, 0, 10),
              1);
    // Without balloon support a hidden create calls the shell not at all, and the icon counts as
    // both hidden and removed.
    EXPECT_TRUE(old.calls.empty());
    EXPECT_TRUE(tray.isHidden());
    EXPECT_TRUE(tray.isRemoved());
}

TEST_F(SystemTrayTest, DesktopWithoutTraySwitchesEverythingOff) {
    shell.trayPossible = false;
    MySystemTray tray(shell);
    // When no tray is possible the tray switches itself off: adds, shows and image changes give 0,
    // hide and remove give 1, and not even host arrival or a right click reaches the shell.
    EXPECT_EQ(create(tray), 0);
    EXPECT_FALSE(tray.isEnabled());
    EXPECT_EQ(tray.ShowTrayIcon(), 0);
    EXPECT_EQ(tray.AddTrayIcon(), 0);
    EXPECT_EQ(tray.HideTrayIcon(), 1);
    EXPECT_EQ(tray.RemoveTrayIcon(), 1);
    EXPECT_EQ(tray.SetTrayIconImage(141), 0);
    tray.WindowProc(TaskbarCreatedMessage, 0, 0);
    EXPECT_EQ(tray.WindowProc(kCallback, kIconId, kTrayMouseRightUp), 0);
    EXPECT_TRUE(shell.calls.empty());
}

TEST_F(SystemTrayTest, DoubleClickPostsDefaultEntryCommand) {
    struct Case {
        uint32_t item;
        bool byPosition;
        int result;
        std::vector<uint32_t> posted;
    };
    // The default entry is picked by menu position or by command id: position 1 posts kCmdToggle,
    // 0 posts kCmdAbout, 3 posts kCmdExit, and kCmdRefresh is found by id. Position 9 lies outside
    // the four entries, so it posts nothing and the click returns 0.
    const std::vector<Case> cases = {
        {1, true, 1, {kCmdToggle}}, {0, true, 1, {kCmdAbout}},
        {3, true, 1, {kCmdExit}},   {kCmdRefresh, false, 1, {kCmdRefresh}},
        {9, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.item << (c.byPosition ? " by position" : ""));
        FakeTrayShell fake;
        MySystemTray tray(fake);
        create(tray);
        CommandRecorder target;
        tray.SetTrayTarget(&target);
        tray.SetDefaultMenuItem(c.item, c.byPosition);
        EXPECT_EQ(tray.WindowProc(kCallback, kIconId, kTrayMouseLeftDoubleClick), c.result);
        EXPECT_EQ(deliver(target), c.posted);
    }
}

TEST_F(SystemTrayTest, RightClickShowsRenamedMenuForOwnIconOnly) {
    MySystemTray tray(shell);
    create(tray);
    CommandRecorder target;
    tray.SetTrayTarget(&target);
    EXPECT_EQ(tray.SetDefaultMenuItem(1, true), 1);
    // The entry at position 1 shows this text in the popup instead of its resource text.
    tray.menuText = "Maximise";

    // A click for another icon id gives 0, and a left button release gives 1 without opening a
    // popup.
    EXPECT_EQ(tray.WindowProc(kCallback, kIconId + 1, kTrayMouseRightUp), 0);
    EXPECT_FALSE(shell.lastPopup.has_value());
    EXPECT_EQ(tray.WindowProc(kCallback, kIconId, kTrayMouseLeftUp), 1);
    EXPECT_FALSE(shell.lastPopup.has_value());

    // Only the low 16 bits name the mouse message.
    EXPECT_EQ(tray.WindowProc(kCallback, kIconId, 0x70000 | kTrayMouseRightUp), 1);
    ASSERT_TRUE(shell.lastPopup.has_value());
    EXPECT_EQ(shell.lastPopupOwner, &target);
    const TrayMenu& menu = *shell.lastPopup;
    ASSERT_EQ(menu.count(), 4u);
    EXPECT_EQ(menu.defaultPosition(), 1);
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {kCmdAbout, "About manager tool"},
        {kCmdToggle, "Maximise"},
        {kCmdRefresh, "Refresh"},
        {kCmdExit, "Exit"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(menu.items()[i].command, expected[i].first);
        EXPECT_EQ(menu.items()[i].text, expected[i].second);
    }
    // Showing the popup posts no command of its own.
    EXPECT_TRUE(deliver(target).empty());
}

TEST(TrayMenuTest, EntriesSpeakTheInterfaceLanguage) {
    const uint16_t before = UiLanguage();
    SetUiLanguage(LangChinese);
    // The language is read when the menu loads and is restored before any ASSERT, so a failure
    // cannot leave Chinese set for later tests.
    const auto resource = LoadProgramMenu(kTrayMenuResource);
    SetUiLanguage(before);
    ASSERT_TRUE(resource.has_value());
    const std::vector<std::string> expected = {"关于管理工具", "最小化", "刷新", "退出"};
    ASSERT_EQ(resource->size(), 1u);
    const TrayMenu& menu = resource->front();
    ASSERT_EQ(menu.count(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(menu.items()[i].text, expected[i]);
}

TEST_F(SystemTrayTest, MissingMenuResourceMakesClicksDoNothing) {
    MySystemTray tray(shell);
    tray.CreateTrayIcon(NoMenus, nullptr, kCallback, "tip", 174, kIconId, false, std::nullopt,
                        std::nullopt, 0, 10);
    CommandRecorder target;
    tray.SetTrayTarget(&target);
    EXPECT_EQ(tray.SetDefaultMenuItem(0, true), 1); // unchanged from the start values
    // With no menu resource any other default position is refused, and clicks return 0 without a
    // popup or a command.
    EXPECT_EQ(tray.SetDefaultMenuItem(1, true), 0);
    EXPECT_EQ(tray.WindowProc(kCallback, kIconId, kTrayMouseRightUp), 0);
    EXPECT_EQ(tray.WindowProc(kCallback, kIconId, kTrayMouseLeftDoubleClick), 0);
    EXPECT_FALSE(shell.lastPopup.has_value());
    EXPECT_TRUE(deliver(target).empty());
}

TEST_F(SystemTrayTest, BalloonsNeedSupportButNotAVisibleIcon) {
    {
        FakeTrayShell old;
        old.balloons = false;
        MySystemTray tray(old);
        create(tray);
        // Without balloon support the balloon is refused before any Modify reaches the shell.
        EXPECT_EQ(tray.ShowTrayBalloon("USBKEY insert", std::nullopt, 0, 10), 0);
        EXPECT_EQ(old.count(TrayShell::Modify), 0u);
    }
    MySystemTray tray(shell);
    create(tray);
    EXPECT_EQ(tray.ShowTrayBalloon("USBKEY insert", std::nullopt, 0, 10), 1);
    const TrayIconData& sent = shell.calls.back().data;
    // The balloon is sent as a Modify that carries only the info flag. A missing title becomes "",
    // and the stored record keeps no balloon text afterwards.
    EXPECT_EQ(sent.flags, kTrayFlagInfo);
    EXPECT_EQ(sent.balloonText, "USBKEY insert");
    EXPECT_EQ(sent.balloonTitle, "");
    EXPECT_EQ(sent.balloonTimeoutMs, 10000u);
    EXPECT_TRUE(tray.record().balloonText.empty());
    // Hidden icon: the request still goes to the shell, which refuses it.
    tray.HideTrayIcon();
    EXPECT_EQ(tray.ShowTrayBalloon("USBKEY remove", std::nullopt, 0, 10), 0);
    // The second Modify shows that the request for a hidden icon still went to the shell.
    EXPECT_EQ(shell.count(TrayShell::Modify), 2u);
}

// A desktop without a tray host (or one that left) gets the same balloons as
// desktop notifications; with a host they stay balloons.
TEST_F(SystemTrayTest, WithoutATrayHostBalloonsBecomeNotifications) {
    struct Case {
        const char* name;
        bool host;
        bool balloons;
        bool service;
        int result;
        bool notified;
        bool ballooned;
    };
    // Each case gives the result and where the text went. Without a host, the notification service
    // alone decides, and balloon support no longer matters.
    const Case cases[] = {
        {"tray host", true, true, true, 1, false, true},
        {"no tray host", false, true, true, 1, true, false},
        {"no tray host, no balloon support", false, false, true, 1, true, false},
        {"no tray host, no notification service", false, true, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrayShell desk;
        desk.hostPresent = c.host;
        desk.balloons = c.balloons;
        desk.notificationService = c.service;
        MySystemTray tray(desk);
        create(tray);
        EXPECT_EQ(tray.ShowTrayBalloon("USBKEY insert", std::string("Title"), kTrayBalloonInfo, 10),
                  c.result);
        ASSERT_EQ(desk.notifications.size(), c.notified ? 1u : 0u);
        EXPECT_EQ(desk.balloonsShown.size(), c.ballooned ? 1u : 0u);
        if (c.notified) {
            const TrayIconData& note = desk.notifications.front();
            EXPECT_EQ(note.balloonText, "USBKEY insert");
            EXPECT_EQ(note.balloonTitle, "Title");
            EXPECT_EQ(note.balloonTimeoutMs, 10000u);
            EXPECT_EQ(note.balloonIconFlags, kTrayBalloonInfo);
            // The notification carries icon 174 from create, together with the balloon's text,
            // title, timeout and icon flags.
            EXPECT_EQ(note.icon, 174u);
        }
    }

    // The host leaves while the program runs: from then on, notifications.
    MySystemTray tray(shell);
    create(tray);
    // The host leaves only after a successful create, and balloons then turn into notifications.
    shell.hostGone();
    EXPECT_EQ(tray.ShowTrayBalloon("USBKEY remove", std::nullopt, 0, 10), 1);
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0].balloonText, "USBKEY remove");
}

TEST_F(SystemTrayTest, TextsAreCutToTheirFieldsOnCharacterBoundaries) {
    const std::string e = "\xC3\xA9";       // two bytes
    const std::string han = "\xE4\xB8\xAD"; // three bytes
    struct Case {
        std::string text;
        size_t field;
        size_t bytes;
    };
    // The limits seen here are 127 bytes for the tip, 255 for the balloon text and 63 for the
    // title. 64 "é" make 128 bytes, and the cut falls at 126 because 127 would split a character.
    // 62 "t" plus a three-byte character is 65 bytes, so the whole character goes, leaving 62.
    // Empty stays empty.
    const std::vector<Case> cases = {
        {std::string(127, 'a'), kTrayTipField, 127},
        {std::string(128, 'a'), kTrayTipField, 127},
        {std::string(300, 'a'), kTrayBalloonTextField, 255},
        {std::string(64, 't'), kTrayBalloonTitleField, 63},
        {[&] {
             std::string s;
             for (int i = 0; i < 64; ++i)
                 s += e;
             return s;
         }(),
         kTrayTipField, 126},
        {std::string(62, 't') + han, kTrayBalloonTitleField, 62},
        {"", kTrayTipField, 0},
    };
    for (const Case& c : cases) {
        const std::string cut = FitTrayField(c.text, c.field);
        EXPECT_EQ(cut.size(), c.bytes) << c.text.size() << " bytes into " << c.field;
        // Each cut text must be a prefix of the original.
        EXPECT_EQ(c.text.compare(0, cut.size(), cut), 0);
    }
    // The record holds the cut texts.
    MySystemTray tray(shell);
    std::string tip;
    // 50 three-byte characters make 150 bytes, which fit the tip as 42 whole characters (126
    // bytes). The 400-byte text and 100-byte title become 255 and 63 bytes.
    for (int i = 0; i < 50; ++i)
        tip += han;
    tray.CreateTrayIcon(LoadProgramMenu, nullptr, kCallback, tip, 174, kIconId, false,
                        std::string(400, 'b'), std::string(100, 'c'), 0, 10);
    EXPECT_EQ(shell.calls[0].data.tip.size(), 126u);
    EXPECT_EQ(shell.calls[0].data.balloonText.size(), 255u);
    EXPECT_EQ(shell.calls[0].data.balloonTitle.size(), 63u);
}

} // namespace
