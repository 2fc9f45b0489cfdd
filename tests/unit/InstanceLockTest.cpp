// The single-instance lock across processes: held while its holder lives,
// released by the kernel when the holder is killed, and kept in a private place.
#include "PlatformTestSupport.h"

#include "platform/InstanceLock.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using kx::InstanceLock;

namespace {

// Each test gets a fresh temporary folder as XDG_RUNTIME_DIR, so its locks and lock files live in
// a directory of their own. TearDown puts the variable back.
class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A QCoreApplication has to exist before the fixture starts QProcess peers; kxtest::app()
        // creates one only if none exists yet.
        kxtest::app();
        ASSERT_TRUE(m_runtime.isValid());
        // An unset variable is saved as the empty string, and TearDown unsets it in that case. A
        // variable that was set to an empty value therefore comes back unset.
        m_savedRuntime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
        setenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit().constData(), 1);
    }
    void TearDown() override {
        if (m_savedRuntime.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", m_savedRuntime.c_str(), 1);
        }
    }

    // Returns as soon as the peer has started, not once it holds the lock. The caller reads the
    // peer's "acquired", "held" or "failed" line. The peer inherits this process's environment,
    // including XDG_RUNTIME_DIR, so it uses the same lock directory.
    static std::unique_ptr<QProcess> holdInPeer(const std::string& name) {
        auto peer = std::make_unique<QProcess>();
        peer->start(QStringLiteral(KX_PLATFORM_PEER), {"lock", QString::fromStdString(name)});
        peer->waitForStarted();
        return peer;
    }

    QTemporaryDir m_runtime;
    std::string m_savedRuntime;
};

TEST_F(InstanceLockTest, SecondProcessSeesTheLockUntilHolderIsKilled) {
    const std::string name = "AB5188D0-C1CB-4584-B41C-C7E8C88847DF_USER00001";
    auto holder = holdInPeer(name);
    ASSERT_EQ(kxtest::readLine(*holder), "acquired");

    // While the peer holds the lock, this process is refused and so is a second peer. Waiting for
    // the second peer to finish reaps it before the holder is killed.
    EXPECT_EQ(InstanceLock::Acquire(name), InstanceLock::Result::HeldElsewhere);
    auto second = holdInPeer(name);
    EXPECT_EQ(kxtest::readLine(*second), "held");
    second->waitForFinished(10000);

    // A crash: no clean-up code runs, yet the lock is gone with the process.
    holder->kill();
    // The killed holder must be fully gone before Acquire is retried; asking earlier could still
    // find the lock held.
    ASSERT_TRUE(holder->waitForFinished(10000));
    EXPECT_EQ(InstanceLock::Acquire(name), InstanceLock::Result::Acquired);
    // The lock is now held by this test process, so a fresh peer being refused shows that the lock
    // from the previous line really excludes other processes.
    auto third = holdInPeer(name);
    EXPECT_EQ(kxtest::readLine(*third), "held");
    third->waitForFinished(10000);
}

// Locks for different names do not interfere. A second Acquire of a name this process already
// holds is refused rather than granted again.
TEST_F(InstanceLockTest, NamesAreIndependentAndAskingTwiceReportsExisting) {
    EXPECT_EQ(InstanceLock::Acquire("kx-lock-00001"), InstanceLock::Result::Acquired);
    EXPECT_EQ(InstanceLock::Acquire("kx-lock-20203"), InstanceLock::Result::Acquired);
    EXPECT_EQ(InstanceLock::Acquire("kx-lock-00001"), InstanceLock::Result::HeldElsewhere);
}

// LockPath builds "kxmanager-" + name + ".lock" with every '/' turned into '_'. For example,
// "../../etc/x" becomes the single file name "kxmanager-.._.._etc_x.lock" directly inside the
// directory.
TEST_F(InstanceLockTest, LockFileStaysInsideTheDirectory) {
    const std::string dir = m_runtime.path().toStdString();
    EXPECT_EQ(InstanceLock::LockDirectory(), dir);
    struct Case {
        std::string name;
        std::string file;
    };
    for (const Case& c : std::vector<Case>{{"plain", "kxmanager-plain.lock"},
                                           {"../../etc/x", "kxmanager-.._.._etc_x.lock"},
                                           {"/abs", "kxmanager-_abs.lock"}}) {
        EXPECT_EQ(InstanceLock::LockPath(c.name), dir + "/" + c.file) << c.name;
    }
    // stat finding the mapped file shows that Acquire really created the lock at the path LockPath
    // reports, and not somewhere outside.
    EXPECT_EQ(InstanceLock::Acquire("../escape"), InstanceLock::Result::Acquired);
    struct stat info {};
    EXPECT_EQ(stat((dir + "/kxmanager-.._escape.lock").c_str(), &info), 0);
}

TEST_F(InstanceLockTest, WithoutRuntimeDirectoryAPrivateFolderInTmpIsUsed) {
    // The temporary folder is the test's own, so the user's real one stays untouched.
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const std::string savedTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    // TMPDIR gets a trailing slash on purpose. The expected path has a single slash before
    // "kxmanager-", so the lock code must drop it.
    setenv("TMPDIR", (temporary.path() + "/").toLocal8Bit().constData(), 1);
    const std::string expected =
        temporary.path().toStdString() + "/kxmanager-" + std::to_string(geteuid());
    // An unset, empty, relative or nonexistent runtime directory must all lead to the same
    // fallback folder named after the effective user id.
    for (const char* runtime :
         {static_cast<const char*>(nullptr), "", "relative/dir", "/nonexistent/kx-runtime"}) {
        if (runtime == nullptr) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", runtime, 1);
        }
        EXPECT_EQ(InstanceLock::LockDirectory(), expected) << (runtime ? runtime : "(unset)");
    }
    struct stat info {};
    // lstat rather than stat, so a symbolic link at that path would fail the directory check
    // instead of being followed.
    ASSERT_EQ(lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the permission bits are compared; they must be exactly owner-only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(InstanceLock::Acquire("kx-lock-fallback-" + std::to_string(getpid())),
              InstanceLock::Result::Acquired);
    // TMPDIR is restored the way TearDown restores XDG_RUNTIME_DIR: empty means it was unset.
    if (savedTmp.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", savedTmp.c_str(), 1);
}

} // namespace
