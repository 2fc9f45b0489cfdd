// The set-up check against broken set-ups: each one is explained and counted as a
// problem, and a sound set-up passes.
#include "monitor/Doctor.h"
#include "platform/CertStore.h"
#include "support/ScopedTextOverride.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/TokenLibrary.h"
#include "unit/SimHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using kx::DesktopServices;
using kx::Doctor;
using kxtest::SimHarness;

// Every desktop service is present here, so the desktop part of the check finds no problem; cases
// that need a broken desktop copy this and clear fields, as noTray clears trayHost.
DesktopServices fullDesktop() {
    DesktopServices desktop;
    desktop.sessionBus = true;
    desktop.trayHost = "X11 _NET_SYSTEM_TRAY_S0";
    desktop.notifications = true;
    desktop.notificationServer = "test-server 1.0";
    return desktop;
}

// The full formatted report under the heading "test", with every level of finding and the closing
// summary line; used both to check that summary and as the failure message.
std::string report(const std::vector<Doctor::Finding>& findings) {
    return Doctor::Format("test", findings);
}

// The problems' texts, one per line.
std::string problems(const std::vector<Doctor::Finding>& findings) {
    // Only Problem-level findings are kept, so a fragment found in the text of a lesser finding
    // cannot satisfy an expected problem.
    std::string text;
    for (const Doctor::Finding& finding : findings)
        if (finding.level == Doctor::Level::Problem)
            text += finding.text + "\n";
    return text;
}

class DoctorTest : public ::testing::Test {
protected:
    // English is set first because every expected fragment below is English text; m_empty is an
    // existing folder with nothing in it, so a library searched for there is never found.
    void SetUp() override {
        kx::SetUiLanguage(kx::LangEnglish);
        m_empty = m_sim.dir() + "/empty";
        fs::create_directories(m_empty);
        m_store = m_sim.dir() + "/store/MY.sqlite";
    }

    SimHarness m_sim;
    std::string m_empty;
    std::string m_store;
};

// Each case runs a fresh Doctor and needs exactly as many problems as it lists fragments; a case
// with no fragments must report no problem and say "All is well.".
TEST_F(DoctorTest, EachBrokenSetUpIsExplainedAsAProblem) {
    struct Case {
        const char* name;
        const char* library;   // file name the loader looks for
        bool builtPlace;       // look where the build put the middlewares (else nowhere)
        const char* storeKind; // "fresh", "file-as-folder"
        DesktopServices desktop;
        std::vector<const char*> expected; // in the problems, in order; empty: none at all
    };
    DesktopServices noTray = fullDesktop();
    noTray.trayHost.clear();
    DesktopServices nothing;
    const std::vector<Case> cases = {
        {"sound", "libtkmw_a.so", true, "fresh", fullDesktop(), {}},
        {"no middleware",
         "libtkmw_a.so",
         false,
         "fresh",
         fullDesktop(),
         {"No middleware file libtkmw_a.so was found"}},
        {"middleware without TK_ConnectDev",
         "libtkmw_noconnect.so",
         true,
         "fresh",
         fullDesktop(),
         {"lacks TK_ConnectDev"}},
        {"store that cannot be created",
         "libtkmw_a.so",
         true,
         "file-as-folder",
         fullDesktop(),
         {"cannot be created"}},
        {"no tray host", "libtkmw_a.so", true, "fresh", noTray, {"No tray host"}},
        {"no session bus, tray or notifications",
         "libtkmw_a.so",
         true,
         "fresh",
         nothing,
         {"No session bus", "No tray host", "No notification service"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string store = m_store;
        // A plain file named "plain" is written, and the store is put beneath it, so the store's
        // folder can never be made because a file already holds that name.
        if (std::string(c.storeKind) == "file-as-folder") {
            std::ofstream(m_sim.dir() + "/plain") << "x";
            store = m_sim.dir() + "/plain/MY.sqlite";
        }
        // Without the build folder, both search places are the empty folder, so the middleware
        // cannot be found anywhere.
        const std::string place = c.builtPlace ? SimHarness::binDir() : m_empty;
        kx::TokenLibrary library(c.library, place, m_empty);
        // The desktop comes from a callable; this lambda hands back the current case's services by
        // reference, and c outlives the Doctor within this loop pass.
        Doctor doctor(library, store, [&c] { return c.desktop; });
        const std::vector<Doctor::Finding> findings = doctor.Run();
        const std::string found = problems(findings);
        if (c.expected.empty()) {
            EXPECT_EQ(Doctor::ProblemCount(findings), 0) << report(findings);
            EXPECT_NE(report(findings).find("All is well."), std::string::npos);
            continue;
        }
        EXPECT_EQ(Doctor::ProblemCount(findings), static_cast<int>(c.expected.size()))
            << report(findings);
        // Each search starts where the last fragment was found, so fragments must appear in the
        // listed order; for "nothing", "No tray host" has to come after "No session bus".
        size_t at = 0;
        for (const char* fragment : c.expected) {
            at = found.find(fragment, at);
            EXPECT_NE(at, std::string::npos) << "missing \"" << fragment << "\" in\n" << found;
        }
        EXPECT_NE(report(findings).find("problem(s) found."), std::string::npos);
        // Looking never makes the store.
        EXPECT_FALSE(fs::exists(store));
    }
}

TEST_F(DoctorTest, SaysWhereTheMiddlewareWasLookedForAndWhatItReports) {
    {
        kx::TokenLibrary missing("libtkmw_a.so", m_empty, m_sim.dir() + "/system");
        const std::string text = report(Doctor(missing, m_store, fullDesktop).Run());
        // The report names each place the loader tried as a full path ending in the library name,
        // one per line: first m_empty, then the system folder.
        EXPECT_NE(text.find(m_empty + "/libtkmw_a.so\n"), std::string::npos) << text;
        EXPECT_NE(text.find(m_sim.dir() + "/system/libtkmw_a.so\n"), std::string::npos) << text;
    }
    // A file under the name that is not a library at all.
    std::ofstream(m_empty + "/libtkmw_a.so") << "not a library";
    {
        // Both search places are m_empty, so the only file found is the text file just written
        // under the library's name.
        kx::TokenLibrary broken("libtkmw_a.so", m_empty, m_empty);
        const std::string text = problems(Doctor(broken, m_store, fullDesktop).Run());
        EXPECT_NE(text.find("was found but could not be loaded"), std::string::npos) << text;
    }
    // The sound middleware: its readers, the plugged token, and its own diagnosis.
    const std::string token = m_sim.makeToken("t.token");
    // The token goes into reader 1, so the report must show reader 1 as holding a token and reader
    // 0 as empty.
    ASSERT_TRUE(m_sim.insert(token, SimHarness::kReader1));
    kx::TokenLibrary library("libtkmw_a.so", SimHarness::binDir(), m_empty);
    const std::string text = report(Doctor(library, m_store, fullDesktop).Run());
    EXPECT_NE(text.find("reports 4 reader(s)"), std::string::npos) << text;
    EXPECT_NE(text.find("Virtual Reader 1 (token present)"), std::string::npos) << text;
    EXPECT_NE(text.find("Virtual Reader 0 (empty)"), std::string::npos) << text;
    EXPECT_NE(text.find("Virtual Reader 1: token file " + token), std::string::npos) << text;
}

TEST_F(DoctorTest, AStoreThatCannotBeWrittenIsAProblem) {
    {
        // Opening the store creates its file; the scope closes it again before the permissions are
        // changed.
        kx::CertStore store;
        ASSERT_EQ(store.Open(m_store), kx::CertStore::Ok);
    }
    const std::string folder = fs::path(m_store).parent_path().string();
    // The store file and its folder become read-only, while the harness folder stays traversable
    // so the store can still be reached and read.
    chmod(m_sim.dir().c_str(), 0755);
    chmod(m_store.c_str(), 0444);
    chmod(folder.c_str(), 0555);
    kx::TokenLibrary library("libtkmw_a.so", SimHarness::binDir(), m_empty);
    // In a child without root's right to write anything, so that the read-only
    // permissions hold also when the tests run as root.
    pid_t child = fork();
    // Root ignores file modes, so the child drops to user and group 65534 first and exits 100 if
    // that fails; exit 0 means the "cannot be written" problem was reported.
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        const std::string text = problems(Doctor(library, m_store, fullDesktop).Run());
        _exit(text.find("cannot be written") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The write bits are restored before any ASSERT can leave the test, so the harness can still
    // clean up its folder.
    chmod(folder.c_str(), 0755);
    chmod(m_store.c_str(), 0644);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Read and writable again: no problem with the store.
    const std::string text = report(Doctor(library, m_store, fullDesktop).Run());
    EXPECT_NE(text.find("can be read and written"), std::string::npos) << text;
}

TEST_F(DoctorTest, SpeaksTheInterfaceLanguageAndEnglishWhereItsTableIsSilent) {
    kx::TokenLibrary library("libtkmw_a.so", SimHarness::binDir(), m_empty);
    kx::SetUiLanguage(kx::LangKorean);
    std::string text = report(Doctor(library, m_store, fullDesktop).Run());
    EXPECT_NE(text.find("모두 정상입니다."), std::string::npos) << text;
    {
        // While this override is in scope, the Korean table has no text for DoctorAllWell, so the
        // report must fall back to the English sentence.
        kxtest::ScopedTextOverride silent(kx::textid::DoctorAllWell, std::nullopt, kx::LangKorean);
        text = report(Doctor(library, m_store, fullDesktop).Run());
        EXPECT_NE(text.find("All is well."), std::string::npos) << text;
    }
    // English is set back so that no test that follows inherits Korean.
    kx::SetUiLanguage(kx::LangEnglish);
}

} // namespace
