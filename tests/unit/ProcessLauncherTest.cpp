// Starting programs and opening web addresses: the address reaches the opener as
// one untouched argument, and texts that would be read as options are refused.
#include "PlatformTestSupport.h"

#include "platform/ProcessLauncher.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using kx::ProcessLauncher;

namespace {

// Puts a recording xdg-open first on PATH, so the launcher's calls can be checked without opening
// anything real.
class ProcessLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        kxtest::app();
        ASSERT_TRUE(m_bin.isValid());
        // A stand-in opener on PATH that records its arguments, one per line.
        m_record = m_bin.filePath("opened.txt");
        QFile opener(m_bin.filePath("xdg-open"));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        // The script prints each argument on its own line into a .tmp file and then renames it.
        // The record file therefore only ever appears complete.
        opener.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done "
                                    "> '%1.tmp' && mv '%1.tmp' '%1'\n")
                         .arg(m_record)
                         .toUtf8());
        opener.close();
        // Owner-only read, write and execute, so the script can be run as a program.
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_savedPath = getenv("PATH") ? getenv("PATH") : "";
        // Prepending makes this xdg-open win over any copy on the system PATH.
        setenv("PATH", (m_bin.path().toStdString() + ":" + m_savedPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", m_savedPath.c_str(), 1); }

    // Waits for the record file to appear, then reads it. If it never appears, the open fails and
    // the result is empty.
    std::string recorded() const {
        QFile file(m_record);
        kxtest::waitUntil([&] { return file.exists(); });
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return file.readAll().toStdString();
    }

    QTemporaryDir m_bin;
    QString m_record;
    std::string m_savedPath;
};

TEST_F(ProcessLauncherTest, AddressReachesTheOpenerAsOneArgument) {
    // The address has spaces, ';', '&' and "$(...)", which a shell would split or run. The record
    // must hold the address unchanged on one line.
    const std::string url = "http://example.invalid/a b?x=1;touch /tmp/kx-pwned&y=$(id)";
    ASSERT_TRUE(ProcessLauncher::OpenUrl(url));
    EXPECT_EQ(recorded(), url + "\n");
}

TEST_F(ProcessLauncherTest, RefusesWhatCannotBeStarted) {
    // An empty address, one that starts like an option, an empty program and a program not on PATH
    // are all refused. The missing record file shows the opener never ran.
    EXPECT_FALSE(ProcessLauncher::OpenUrl(""));
    EXPECT_FALSE(ProcessLauncher::OpenUrl("--help"));
    EXPECT_FALSE(ProcessLauncher::StartProgram(""));
    EXPECT_FALSE(ProcessLauncher::StartProgram("kx-no-such-program-4711"));
    EXPECT_FALSE(QFile::exists(m_record));
}

TEST_F(ProcessLauncherTest, StartsProgramFromPathWithArguments) {
    // The program is found through PATH, and "two words" arrives as a single argument.
    ASSERT_TRUE(ProcessLauncher::StartProgram("xdg-open", {"one", "two words"}));
    EXPECT_EQ(recorded(), "one\ntwo words\n");
}

} // namespace
