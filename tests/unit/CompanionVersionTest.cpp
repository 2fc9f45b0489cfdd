// The title's version from the companion library: the text rule, and reading the
// value through a given file and through the dynamic loader's search.
#include "PlatformTestSupport.h"

#include "platform/CompanionVersion.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

using kx::CompanionVersion;

namespace {

TEST(CompanionVersionTest, RuleKeepsDigitsAndTurnsCommasIntoDots) {
    struct Case {
        std::string raw;
        std::string version;
    };
    const std::string sixty = "123456789,123456789,123456789,123456789,123456789,123456789,";
    ASSERT_EQ(sixty.size(), 60u);
    const std::vector<Case> cases = {
        {"1, 0, 2, 3", "1.0.2.3"},
        {"", ""},
        {"v1.2 beta (build 7)", "127"},
        {"1,,2", "1..2"},
        {"\xe7\x89\x88 2, 1", "2.1"}, // bytes of a non-ASCII character are dropped too
        // Only the first 49 characters count: the cut comes before the filtering.
        {sixty, "123456789.123456789.123456789.123456789.123456789"},
        {std::string(48, 'x') + "12", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompanionVersion::ApplyRule(c.raw), c.version) << c.raw;
    }
}

TEST(CompanionVersionTest, ReadsTheLibraryOrGivesEmpty) {
    const std::string dir = KX_COMPANION_DIR;
    struct Case {
        std::string library;
        std::string version;
    };
    for (const Case& c : std::vector<Case>{
             {dir + "/libVerGuard20203.so", "1.0.2.3"},
             {dir + "/libVerGuardNoVersion.so", ""},
             {dir + "/libMissing.so", ""},
             {"libKxSurelyNotInstalled4711.so", ""},
             {"", ""},
         }) {
        EXPECT_EQ(CompanionVersion::Read(c.library), c.version) << c.library;
    }
}

TEST(CompanionVersionTest, BareNameIsFoundThroughTheLoaderSearch) {
    kxtest::app();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    struct Case {
        bool onSearchPath;
        std::string output;
    };
    for (const Case& c : {Case{true, "1.0.2.3"}, Case{false, ""}}) {
        env.insert("LD_LIBRARY_PATH", c.onSearchPath ? KX_COMPANION_DIR : "/nonexistent");
        QProcess peer;
        peer.setProcessEnvironment(env);
        peer.start(QStringLiteral(KX_PLATFORM_PEER), {"version"});
        ASSERT_TRUE(peer.waitForFinished(10000));
        EXPECT_EQ(peer.readAllStandardOutput().trimmed().toStdString(), c.output);
    }
}

} // namespace
