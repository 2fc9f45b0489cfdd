// Registered messages, posting and broadcasts between processes over a private
// session bus, including signals from other programs that do not follow the form.
#include "PlatformTestSupport.h"
#include "PrivateBusTest.h"

#include "platform/MessageBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>

using kx::MessageBus;
using kxtest::Received;
using kxtest::Recorder;
using kxtest::waitUntil;

namespace {

// Runs on the suite's private bus. Every test registers m_recorder as a receiver, so it gets this
// process's broadcasts but not messages posted to another target.
class MessageBusTest : public kxtest::PrivateBusTest {
protected:
    void SetUp() override {
        PrivateBusTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function. This check stops here
        // before a receiver is added to a bus that never started.
        if (HasFatalFailure()) {
            return;
        }
        MessageBus::AddReceiver(&m_recorder);
    }
    // Removing the receiver keeps later events from reaching a recorder whose fixture is gone.
    void TearDown() override { MessageBus::RemoveReceiver(&m_recorder); }

    static std::unique_ptr<QProcess>
    startPeer(const QStringList& args,
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        auto peer = std::make_unique<QProcess>();
        peer->setProcessEnvironment(env);
        peer->start(QStringLiteral(KX_PLATFORM_PEER), args);
        peer->waitForStarted();
        return peer;
    }

    // Sends a signal in the bus's form but with any arguments, as a foreign
    // program could.
    static void sendRaw(const QList<QVariant>& arguments) {
        // Uses the bus's own path, interface and member but sets no rule on the arguments. This
        // lets the tests build signals the receiving side has to reject.
        QDBusMessage signal = QDBusMessage::createSignal(
            QString::fromLatin1(MessageBus::kPath), QString::fromLatin1(MessageBus::kInterface),
            QString::fromLatin1(MessageBus::kMember));
        signal.setArguments(arguments);
        // A failed send ends only this helper. The calling test then times out on its marker
        // instead.
        ASSERT_TRUE(QDBusConnection::sessionBus().send(signal));
    }

    size_t countNamed(const std::string& name) const {
        size_t n = 0;
        for (const Received& r : m_recorder.got) {
            n += r.name == name ? 1 : 0;
        }
        return n;
    }

    Recorder m_recorder;
};

// Registering a name again gives the same id, and different names get different ids within the
// bus's id range. An id that was never registered has an empty name, and an empty name is refused
// with 0.
TEST_F(MessageBusTest, RegistrationIsStablePerName) {
    const int first = MessageBus::RegisterMessage("kx-test-alpha");
    const int again = MessageBus::RegisterMessage("kx-test-alpha");
    const int other = MessageBus::RegisterMessage("kx-test-beta");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_GE(first, MessageBus::kFirstId);
    EXPECT_LE(other, MessageBus::kLastId);
    EXPECT_EQ(MessageBus::MessageName(first), "kx-test-alpha");
    EXPECT_EQ(MessageBus::MessageName(0x7FB), "");
    EXPECT_EQ(MessageBus::RegisterMessage(""), 0);
}

TEST_F(MessageBusTest, PostReachesOnlyItsTargetAsAddressed) {
    const int id = MessageBus::RegisterMessage("kx-test-post");
    Recorder other;
    // Post is only addressed to `other`. An id that was never registered posts as well, and a null
    // target is refused at once.
    ASSERT_TRUE(MessageBus::Post(&other, id, 9, -3));
    // Ids that were never registered (fixed window messages) post as well.
    ASSERT_TRUE(MessageBus::Post(&other, 0x7FB, 2, 0));
    EXPECT_FALSE(MessageBus::Post(nullptr, id, 0, 0));
    // Delivery happens later as events. The test waits until both posts have been recorded before
    // reading them.
    ASSERT_TRUE(waitUntil([&] { return other.got.size() == 2; }));

    // The two posts arrive in the order they were sent, each marked as addressed with its words
    // unchanged.
    EXPECT_EQ(other.got[0].message, id);
    EXPECT_EQ(other.got[0].name, "kx-test-post");
    EXPECT_EQ(other.got[0].wParam, 9u);
    EXPECT_EQ(other.got[0].lParam, -3);
    EXPECT_TRUE(other.got[0].addressed);
    EXPECT_EQ(other.got[1].message, 0x7FB);
    EXPECT_EQ(other.got[1].name, "");
    // Posting never reaches the fixture's broadcast receiver.
    EXPECT_TRUE(m_recorder.got.empty());
}

TEST_F(MessageBusTest, BroadcastReachesOtherProcessAndSenderOnce) {
    const std::string name = "kx-test-broadcast";
    const int id = MessageBus::RegisterMessage(name);
    auto peer = startPeer({"listen", QString::fromStdString(name)});
    // The peer prints "ready" only after adding its receiver, so the broadcast below cannot be
    // missed. A peer without a session bus prints "ready-without-bus" and fails this check.
    ASSERT_EQ(kxtest::readLine(*peer), "ready");

    MessageBus::Broadcast(id, 4, -5);
    // The peer prints name, word, long and 0 for a copy that was not addressed.
    EXPECT_EQ(kxtest::readLine(*peer), name + " 4 -5 0");
    ASSERT_TRUE(waitUntil([&] { return countNamed(name) >= 1; }));
    // A second message proves that no duplicate of the first is still on its way.
    MessageBus::Broadcast(id, 6, 0);
    ASSERT_TRUE(waitUntil([&] { return countNamed(name) >= 2; }));
    EXPECT_EQ(kxtest::readLine(*peer), name + " 6 0 0");

    // The sender's own receiver got exactly the two broadcasts, once each, in order.
    ASSERT_EQ(m_recorder.got.size(), 2u);
    EXPECT_EQ(m_recorder.got[0].message, id);
    EXPECT_EQ(m_recorder.got[0].wParam, 4u);
    EXPECT_EQ(m_recorder.got[0].lParam, -5);
    EXPECT_FALSE(m_recorder.got[0].addressed);
    EXPECT_EQ(m_recorder.got[1].wParam, 6u);
    peer->kill();
    peer->waitForFinished();
}

TEST_F(MessageBusTest, BroadcastFromAnotherProcessUsesReceiversOwnId) {
    // Ids differ between processes; the name is what travels.
    MessageBus::RegisterMessage("kx-test-padding");
    const int id = MessageBus::RegisterMessage("kx-test-from-peer");
    auto peer = startPeer({"broadcast", "kx-test-from-peer", "65", "12"});
    // The peer exits only after Flush, and exit code 0 means Flush succeeded.
    ASSERT_TRUE(peer->waitForFinished(10000));
    EXPECT_EQ(peer->exitCode(), 0);
    ASSERT_TRUE(waitUntil([&] { return !m_recorder.got.empty(); }));
    EXPECT_EQ(m_recorder.got[0].message, id);
    EXPECT_EQ(m_recorder.got[0].wParam, 65u);
    EXPECT_EQ(m_recorder.got[0].lParam, 12);
}

TEST_F(MessageBusTest, SenderGetsExactlyOneCopyWithAndWithoutSessionBus) {
    const QProcessEnvironment withBus = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment withoutBus = withBus;
    // The second environment points the session bus at a socket that does not exist and removes
    // DISPLAY.
    withoutBus.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus");
    withoutBus.remove("DISPLAY");
    for (const auto& env : {withBus, withoutBus}) {
        SCOPED_TRACE(env.value("DBUS_SESSION_BUS_ADDRESS").toStdString());
        auto peer = startPeer({"selfcast", "kx-test-self"}, env);
        ASSERT_TRUE(peer->waitForFinished(10000));
        // The peer prints everything that arrives within one second. Exactly one line means the
        // sender saw its own broadcast once, whether or not a bus carried it.
        EXPECT_EQ(peer->readAllStandardOutput().toStdString(), "kx-test-self 7 8 0\n");
    }
}

TEST_F(MessageBusTest, ForeignSignalsAreReadLenientlyAndGarbageIsIgnored) {
    const std::string name = "kx-test-foreign";
    MessageBus::RegisterMessage(name);
    const QString n = QString::fromStdString(name);
    struct Case {
        const char* what;
        QList<QVariant> arguments;
        bool delivered;
        quint64 wParam;
        qint64 lParam;
    };
    // Delivered cases show the rules. The word may be a 64-bit, 32-bit or byte value, and the long
    // a 64-bit or 32-bit one; missing values count as 0 and extra arguments are ignored. A missing
    // or non-text name, text, double or boolean values, a name not registered here, and a
    // 100000-character name deliver nothing.
    const std::vector<Case> cases = {
        {"own form",
         {n, QVariant::fromValue<qulonglong>(3), QVariant::fromValue<qlonglong>(-1)},
         true,
         3,
         -1},
        {"uint32 word",
         {n, QVariant::fromValue<uint>(4), QVariant::fromValue<qlonglong>(0)},
         true,
         4,
         0},
        {"int32 both", {n, QVariant::fromValue<int>(5), QVariant::fromValue<int>(-6)}, true, 5, -6},
        {"byte word", {n, QVariant::fromValue<uchar>(8)}, true, 8, 0},
        {"name only", {n}, true, 0, 0},
        {"extra arguments",
         {n, QVariant::fromValue<uint>(65), QVariant::fromValue<int>(1), QStringLiteral("more")},
         true,
         65,
         1},
        {"no arguments", {}, false, 0, 0},
        {"name not a string",
         {QVariant::fromValue<int>(5), QVariant::fromValue<uint>(4)},
         false,
         0,
         0},
        {"word is text", {n, QStringLiteral("4")}, false, 0, 0},
        {"long is a double",
         {n, QVariant::fromValue<uint>(4), QVariant::fromValue<double>(1.5)},
         false,
         0,
         0},
        {"word is a boolean", {n, QVariant::fromValue<bool>(true)}, false, 0, 0},
        {"unknown name",
         {QStringLiteral("kx-test-never-registered"), QVariant::fromValue<uint>(4)},
         false,
         0,
         0},
        {"huge name",
         {QString(100000, QLatin1Char('x')), QVariant::fromValue<uint>(4)},
         false,
         0,
         0},
    };
    // The bus is first shown to carry a marker end to end, sent again until one
    // arrives: a run on a loaded machine once saw the very first signal of the
    // process go missing, which is not what this test is about.
    const auto markerArrived = [&] {
        // 999 is never a primer value (those run from 1000 up) and never a case value, so it can
        // only match the marker sent after a case.
        return !m_recorder.got.empty() && m_recorder.got.back().wParam == 999;
    };
    // Each try has a marker of its own; once the latest is in, no earlier one can
    // still be on its way to spoil the first case.
    bool primed = false;
    // Up to 50 tries of 400 ms each, every try with its own word from 1000 to 1049. This takes
    // about 20 seconds at most before the test gives up.
    for (quint64 attempt = 1000; attempt < 1050 && !primed; ++attempt) {
        sendRaw({n, QVariant::fromValue<qulonglong>(attempt)});
        primed = waitUntil(
            [&] { return !m_recorder.got.empty() && m_recorder.got.back().wParam == attempt; },
            400);
    }
    ASSERT_TRUE(primed) << "no signal came back over the private bus";
    for (const Case& c : cases) {
        // Clearing first means that what follows holds only what this case and its marker
        // produced.
        m_recorder.got.clear();
        sendRaw(c.arguments);
        // The same connection delivers in order: once the marker is in, the case
        // has been handled one way or the other.
        sendRaw({n, QVariant::fromValue<qulonglong>(999)});
        ASSERT_TRUE(waitUntil(markerArrived))
            << c.what << ": " << m_recorder.got.size() << " messages, none the marker";
        // Dropping the marker leaves only the case's own copies, if any.
        m_recorder.got.pop_back();
        if (!c.delivered) {
            EXPECT_TRUE(m_recorder.got.empty()) << c.what;
            continue;
        }
        // A delivered case yields exactly one copy. For example, "byte word" arrives with wParam 8
        // and lParam 0 because the long was missing.
        ASSERT_EQ(m_recorder.got.size(), 1u) << c.what;
        EXPECT_EQ(m_recorder.got[0].wParam, c.wParam) << c.what;
        EXPECT_EQ(m_recorder.got[0].lParam, c.lParam) << c.what;
        EXPECT_FALSE(m_recorder.got[0].addressed) << c.what;
    }
}

TEST_F(MessageBusTest, DbusSendCommandFromTheDocumentationIsUnderstood) {
    const std::string name = "0E3C969D-2579-4797-A880-66655328835D_20203";
    // The name is registered first; otherwise the signal would be dropped as an unknown name, like
    // the "unknown name" case above.
    const int id = MessageBus::RegisterMessage(name);
    QProcess send;
    // dbus-send sends the same path, interface and member as the bus, with a uint32 word and an
    // int64 long.
    send.start("dbus-send", {"--session", "--type=signal", "/org/kxmanager/MessageBus",
                             "org.kxmanager.MessageBus.Message",
                             QString::fromStdString("string:" + name), "uint32:4", "int64:0"});
    ASSERT_TRUE(send.waitForFinished(10000));
    // dbus-send's error text is shown if it failed, for example when it found no session bus.
    ASSERT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !m_recorder.got.empty(); }));
    EXPECT_EQ(m_recorder.got[0].message, id);
    EXPECT_EQ(m_recorder.got[0].wParam, 4u);
    EXPECT_FALSE(m_recorder.got[0].addressed);
}

TEST_F(MessageBusTest, FloodNeitherDuplicatesNorStopsLaterMessages) {
    const std::string name = "kx-test-flood";
    const int id = MessageBus::RegisterMessage(name);
    constexpr int kFlood = 20000;
    // The peer sends 20000 broadcasts with words 0 to 19999 and long 0, then waits up to 30
    // seconds for its Flush.
    auto peer = startPeer({"flood", QString::fromStdString(name), QString::number(kFlood)});
    ASSERT_TRUE(peer->waitForFinished(60000));
    EXPECT_EQ(peer->exitCode(), 0);

    // Copies beyond the queue limit may be dropped, but afterwards the program
    // still takes messages as usual.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each round sends a broadcast of this process's own with long 1 and pumps events for
            // up to 100 ms. The wait ends once such a broadcast is the latest recorded, which
            // proves delivery still works after the flood.
            MessageBus::Broadcast(id, kFlood, 1);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            return !m_recorder.got.empty() && m_recorder.got.back().lParam == 1;
        },
        60000));
    // Only the peer's copies (long 0) are checked. Each word must lie below kFlood and appear at
    // most once; words that never arrived are allowed.
    std::vector<bool> seen(kFlood, false);
    for (const Received& r : m_recorder.got) {
        if (r.lParam == 0) {
            // ASSERT rather than EXPECT, because the next lines index `seen` with the word.
            ASSERT_LT(r.wParam, static_cast<quint64>(kFlood));
            EXPECT_FALSE(seen[r.wParam]) << "duplicate copy " << r.wParam;
            seen[r.wParam] = true;
        }
    }
}

} // namespace
