// Start-up: the names derived from the build code, the choice between running
// the main window and handing over to a running instance, and the same with real
// processes of the program on a private session bus.
#include "PlatformTestSupport.h"
#include "PrivateBusTest.h"

#include "app/CKxManagerApp.h"
#include "platform/InstanceLock.h"
#include "platform/MessageBus.h"
#include "support/ScopedTextOverride.h"
#include "text/TextLookup.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>

using kx::CKxManagerApp;
using kx::InstanceLock;
using kx::MessageBus;

namespace {

class StartupTest : public kxtest::PrivateBusTest {
protected:
    void SetUp() override {
        PrivateBusTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(m_dir.isValid());
        // Each test gets its own lock directory: the locks taken in this process
        // stay until it ends, and a manager the user runs is never disturbed.
        setenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit().constData(), 1);
        for (const char* name : {"LC_ALL", "LANGUAGE", "LC_MESSAGES", "LANG"}) {
            unsetenv(name);
        }
    }

    QProcessEnvironment childEnvironment(const QString& lang) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"LC_ALL", "LANGUAGE", "LC_MESSAGES"}) {
            env.remove(name);
        }
        env.insert("LANG", lang);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", m_dir.path());
        // Virtual readers and the certificate store stay inside the test's folder.
        env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(s_bus->address()));
        return env;
    }

    // Starts the program with the start-up and bus logs on; its standard error is
    // read as the log `logName`.
    std::unique_ptr<QProcess>
    startManager(const QString& logName, const QString& lang,
                 const QString& rules = QStringLiteral("kx.ui.info=true;kx.bus.info=true")) {
        QProcessEnvironment env = childEnvironment(lang);
        env.insert("QT_LOGGING_RULES", rules);
        env.insert("QT_MESSAGE_PATTERN", "%{category}: %{message}");
        auto manager = std::make_unique<QProcess>();
        manager->setProcessEnvironment(env);
        manager->start(QStringLiteral(KX_MANAGER));
        manager->waitForStarted();
        m_logs[logName] = {manager.get(), QString()};
        return manager;
    }

    QStringList logLines(const QString& logName) {
        auto found = m_logs.find(logName);
        if (found == m_logs.end()) {
            return {};
        }
        Log& log = found->second;
        log.text += QString::fromUtf8(log.process->readAllStandardError());
        return log.text.split('\n', Qt::SkipEmptyParts);
    }

    // The first line of the log that starts with `prefix`, once there is one.
    std::string waitForLine(const QString& logName, const QString& prefix) {
        std::string found;
        kxtest::waitUntil(
            [&] {
                for (const QString& line : logLines(logName)) {
                    if (line.startsWith(prefix)) {
                        found = line.toStdString();
                        return true;
                    }
                }
                return false;
            },
            30000);
        return found;
    }

    // Waits until the instance of the log listens for bus messages.
    bool waitUntilListening(const QString& logName) {
        return !waitForLine(logName, "kx.ui: window receives bus messages").empty();
    }

    int countLines(const QString& logName, const QString& prefix) {
        int n = 0;
        for (const QString& line : logLines(logName)) {
            n += line.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    static void stop(QProcess& manager) {
        manager.kill();
        manager.waitForFinished(10000);
    }

    struct Log {
        QProcess* process = nullptr;
        QString text;
    };
    std::map<QString, Log> m_logs;
    QTemporaryDir m_dir;
};

TEST_F(StartupTest, NamesFollowTheBuildCode) {
    struct Case {
        std::string buildCode;
        std::string mutexName;
        std::string activationName;
    };
    const std::string prefix = "AB5188D0-C1CB-4584-B41C-C7E8C88847DF_USER";
    for (const Case& c : std::vector<Case>{{"00001", prefix + "00001", "00001-user"},
                                           {"20203", prefix + "20203", "20203-user"},
                                           // Only the lock name has a default.
                                           {"", prefix + "00001", "-user"}}) {
        EXPECT_EQ(CKxManagerApp::InstanceMutexName(c.buildCode), c.mutexName);
        EXPECT_EQ(CKxManagerApp::ActivationMessageName(c.buildCode), c.activationName);
    }
    EXPECT_EQ(kx::AllowMessage(0xC001, nullptr), 0);
}

TEST_F(StartupTest, FirstStartRunsWindowInChosenLanguageSecondHandsOver) {
    struct Case {
        const char* lang;
        const char* language;
        std::optional<std::string> buildCode; // override of string 65535
        std::string lockSuffix;
        std::string activationName;
        uint16_t uiLanguage;
    };
    const std::vector<Case> cases = {
        {"en_US.UTF-8", nullptr, std::nullopt, "00001", "00001-user", 1033},
        {"zh_CN.UTF-8", nullptr, std::nullopt, "20203", "20203-user", 2052},
        // Korean systems get the English texts (same build code).
        {"ko_KR.UTF-8", nullptr, std::nullopt, "00001", "00001-user", 1033},
        // On an English system the user's own interface language decides.
        {"en_US.UTF-8", "ko_KR", std::nullopt, "00001", "00001-user", 1042},
        {"C", nullptr, std::nullopt, "00001", "00001-user", 1033},
        {"en_US.UTF-8", nullptr, std::string(), "00001", "-user", 1033},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " / " + (c.language ? c.language : "-") + " / " +
                     std::to_string(caseNumber));
        // A fresh lock directory per case: this process keeps every lock it took.
        QTemporaryDir dir;
        setenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit().constData(), 1);
        setenv("LANG", c.lang, 1);
        if (c.language) {
            setenv("LANGUAGE", c.language, 1);
        } else {
            unsetenv("LANGUAGE");
        }
        std::optional<kxtest::ScopedTextOverride> code;
        if (c.buildCode) {
            code.emplace(65535, *c.buildCode);
        }
        kx::SetUiLanguage(0);
        const int activation = MessageBus::RegisterMessage(c.activationName);
        kxtest::Recorder recorder;
        MessageBus::AddReceiver(&recorder);

        int windows = 0;
        int secondWindows = 0;
        bool secondFoundFirst = false;
        CKxManagerApp first([&](CKxManagerApp&) {
            ++windows;
            EXPECT_EQ(kx::ActivationMessage(), activation);
            EXPECT_EQ(kx::UiLanguage(), c.uiLanguage);
            // The lock is ours now; another start of the same build code sees it.
            EXPECT_EQ(
                InstanceLock::Acquire("AB5188D0-C1CB-4584-B41C-C7E8C88847DF_USER" + c.lockSuffix),
                InstanceLock::Result::HeldElsewhere);
            CKxManagerApp second([&](CKxManagerApp&) { ++secondWindows; });
            EXPECT_FALSE(second.InitInstance());
            secondFoundFirst = second.FoundOtherInstance();
        });
        EXPECT_FALSE(first.InitInstance());
        EXPECT_FALSE(first.FoundOtherInstance());
        EXPECT_EQ(windows, 1);
        EXPECT_EQ(secondWindows, 0);
        EXPECT_TRUE(secondFoundFirst);

        // The hand-over is one copy of the activation message, not addressed.
        ASSERT_TRUE(kxtest::waitUntil([&] { return !recorder.got.empty(); }));
        kxtest::waitUntil([] { return false; }, 200);
        ASSERT_EQ(recorder.got.size(), 1u);
        EXPECT_EQ(recorder.got[0].message, activation);
        EXPECT_EQ(recorder.got[0].wParam, 0u);
        EXPECT_EQ(recorder.got[0].lParam, 0);
        EXPECT_FALSE(recorder.got[0].addressed);
        MessageBus::RemoveReceiver(&recorder);
        ++caseNumber;
    }
}

TEST_F(StartupTest, SecondProcessActivatesFirstAndExitsNormally) {
    auto first = startManager("first.log", "en_US.UTF-8");
    ASSERT_EQ(waitForLine("first.log", "kx.ui: first "),
              "kx.ui: first lock=AB5188D0-C1CB-4584-B41C-C7E8C88847DF_USER00001 "
              "activation=00001-user language=1033");
    ASSERT_TRUE(waitUntilListening("first.log"));

    auto second = startManager("second.log", "en_US.UTF-8");
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(waitForLine("second.log", "kx.ui: second "),
              "kx.ui: second lock=AB5188D0-C1CB-4584-B41C-C7E8C88847DF_USER00001 "
              "activation=00001-user");
    EXPECT_EQ(countLines("second.log", "kx.ui: first "), 0);

    EXPECT_EQ(waitForLine("first.log", "kx.bus: message "),
              "kx.bus: message name=00001-user w=0 l=0");
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

TEST_F(StartupTest, DifferentBuildCodesRunSideBySide) {
    auto english = startManager("en.log", "en_US.UTF-8");
    auto chinese = startManager("zh.log", "zh_CN.UTF-8");
    EXPECT_NE(waitForLine("en.log", "kx.ui: first "), "");
    EXPECT_EQ(waitForLine("zh.log", "kx.ui: first "),
              "kx.ui: first lock=AB5188D0-C1CB-4584-B41C-C7E8C88847DF_USER20203 "
              "activation=20203-user language=2052");
    ASSERT_TRUE(waitUntilListening("en.log"));
    ASSERT_TRUE(waitUntilListening("zh.log"));

    // A second Chinese start wakes only the Chinese instance.
    auto again = startManager("zh2.log", "zh_CN.UTF-8");
    ASSERT_TRUE(again->waitForFinished(30000));
    EXPECT_EQ(again->exitCode(), 0);
    EXPECT_EQ(waitForLine("zh.log", "kx.bus: message "), "kx.bus: message name=20203-user w=0 l=0");
    // The English instance got the same broadcast (it is on the same bus) before or
    // with the Chinese one; a foreign name leaves no trace there.
    auto english2 = startManager("en2.log", "en_US.UTF-8");
    ASSERT_TRUE(english2->waitForFinished(30000));
    EXPECT_EQ(waitForLine("en.log", "kx.bus: message "), "kx.bus: message name=00001-user w=0 l=0");
    EXPECT_EQ(countLines("en.log", "kx.bus: message name=20203-user"), 0);
    EXPECT_EQ(countLines("zh.log", "kx.bus: message name=00001-user"), 0);

    EXPECT_EQ(english->state(), QProcess::Running);
    EXPECT_EQ(chinese->state(), QProcess::Running);
    stop(*english);
    stop(*chinese);
}

// Any program may flood the bus with device events, each asking the running
// manager for a balloon. A second start's activation must still get through:
// the second start hears that it was handled and the window comes forward.
TEST_F(StartupTest, ActivationGetsThroughAFloodOfBroadcasts) {
    // Without the bus log: nobody reads the first instance's log during the flood.
    auto first = startManager("first.log", "en_US.UTF-8", QStringLiteral("kx.ui.info=true"));
    ASSERT_NE(waitForLine("first.log", "kx.ui: first "), "");
    ASSERT_TRUE(waitUntilListening("first.log"));

    QDBusConnection bus = QDBusConnection::sessionBus();
    for (int i = 0; i < 20000; ++i) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QString::fromLatin1(MessageBus::kPath), QString::fromLatin1(MessageBus::kInterface),
            QString::fromLatin1(MessageBus::kMember));
        signal << QStringLiteral("0E3C969D-2579-4797-A880-66655328835D_20203")
               << QVariant::fromValue<uint>(4) << QVariant::fromValue<qlonglong>(0);
        ASSERT_TRUE(bus.send(signal));
    }
    ASSERT_TRUE(MessageBus::Flush(30000));

    // The running instance replies only once its window handled the activation.
    QElapsedTimer clock;
    clock.start();
    auto second = startManager("second.log", "en_US.UTF-8");
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(waitForLine("second.log", "kx.ui: answer="), "kx.ui: answer=handled");
    // A figure for the record, not a pass mark.
    std::printf("window forward %lld ms after the second start began\n",
                static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

TEST_F(StartupTest, KilledInstanceLeavesNoLockBehind) {
    auto crashed = startManager("crashed.log", "en_US.UTF-8");
    ASSERT_NE(waitForLine("crashed.log", "kx.ui: first "), "");
    stop(*crashed);

    auto next = startManager("next.log", "en_US.UTF-8");
    EXPECT_NE(waitForLine("next.log", "kx.ui: first "), "");
    EXPECT_EQ(countLines("next.log", "kx.ui: second "), 0);
    EXPECT_EQ(next->state(), QProcess::Running);
    stop(*next);
}

} // namespace
