// The middleware loader against the built libraries, and hex text.
#include "token/TokenLibrary.h"
#include "token/FunctionTable.h"
#include "token/HexText.h"
#include "token/MiddlewareChoice.h"
#include "unit/SimHarness.h"

#include "text/TextLookup.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

using kx::TokenLibrary;
using kxtest::SimHarness;

std::string builtLibrary(const char* name) {
    return SimHarness::binDir() + "/" + name;
}

// Two empty places in a private folder; tests copy libraries into them.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_beside = m_sim.dir() + "/beside";
        m_system = m_sim.dir() + "/system";
        fs::create_directories(m_beside);
        fs::create_directories(m_system);
    }
    void copyInto(const std::string& place, const char* built, const std::string& as) {
        fs::copy_file(builtLibrary(built), place + "/" + as);
    }

    SimHarness m_sim;
    std::string m_beside;
    std::string m_system;
};

TEST_F(LoaderTest, SearchesBesideTheExecutableFirstThenTheSystemPlace) {
    struct Case {
        bool beside;
        bool system;
        const char* expectedPlace; // nullptr: not found
    };
    const Case cases[] = {
        {true, true, "beside"},
        {false, true, "system"},
        {true, false, "beside"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // A distinct file name per case: a library once opened stays mapped.
        const std::string name = "libtkmw_order" + std::to_string(n++) + ".so";
        if (c.beside)
            copyInto(m_beside, "libtkmw_a.so", name);
        if (c.system)
            copyInto(m_system, "libtkmw_a.so", name);

        TokenLibrary library(name, m_beside, m_system);
        kx::FunctionTable& table = library.Table();
        EXPECT_TRUE(library.IsLoaded());
        EXPECT_EQ(library.LoadedPath(),
                  (std::string(c.expectedPlace) == "beside" ? m_beside : m_system) + "/" + name);
        EXPECT_NE(table.module, nullptr);
        // Every named entry of the simulator is bound, the unnamed positions never.
        EXPECT_NE(table.TK_ListReaders, nullptr);
        EXPECT_NE(table.TK_ConnectDev, nullptr);
        EXPECT_NE(table.TK_WaitForDevEvent, nullptr);
        EXPECT_NE(table.TK_GetPinChangeTag, nullptr);
        EXPECT_NE(table.TK_DeleteCert, nullptr);
        EXPECT_NE(table.TK_WritePfx, nullptr);
        EXPECT_EQ(table.position17, nullptr);
        EXPECT_EQ(table.position26, nullptr);
        EXPECT_EQ(table.position33, nullptr);
    }
}

// KX_MIDDLEWARE (or --middleware) picks the file: the virtual middleware, the
// PKCS #11 one, or a path; an unknown word loads nothing.
TEST_F(LoaderTest, MiddlewareChoicePicksTheFile) {
    fs::create_directories(m_system + "/kxmanager/sim");
    const std::string elsewhere = m_sim.dir() + "/elsewhere.so";
    copyInto(m_sim.dir(), "libtkmw_a.so", "elsewhere.so");
    copyInto(m_beside, "libtkmw_a.so", "libtkmw_p11.so");
    struct Case {
        const char* request;
        const char* name;       // the string table's file name
        const char* besideCopy; // copied beside under the name, if set
        std::string systemCopy; // copied into the system place at this path, if set
        std::string expected;   // empty: nothing loads
    } cases[] = {
        {"", "libtkmw_c1.so", "yes", "", m_beside + "/libtkmw_c1.so"},
        {"sim", "libtkmw_c2.so", nullptr, "/kxmanager/sim/libtkmw_c2.so",
         m_system + "/kxmanager/sim/libtkmw_c2.so"},
        {"sim", "libtkmw_c3.so", nullptr, "/libtkmw_c3.so", ""},
        {"pkcs11", "libtkmw_c4.so", "yes", "", m_beside + "/libtkmw_p11.so"},
        {"pkcs11", "libtkmw_c5.so", nullptr, "/libtkmw_c5.so", m_beside + "/libtkmw_p11.so"},
        {elsewhere.c_str(), "libtkmw_c6.so", "yes", "", elsewhere},
        {"bogus", "libtkmw_c7.so", "yes", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.name);
        if (c.besideCopy != nullptr)
            copyInto(m_beside, "libtkmw_a.so", c.name);
        if (!c.systemCopy.empty())
            fs::copy_file(builtLibrary("libtkmw_a.so"), m_system + c.systemCopy);
        setenv("KX_MIDDLEWARE", c.request, 1);
        TokenLibrary library(c.name, m_beside, m_system);
        library.Table();
        unsetenv("KX_MIDDLEWARE");
        EXPECT_EQ(library.IsLoaded(), !c.expected.empty());
        EXPECT_EQ(library.LoadedPath(), c.expected);
    }
}

TEST_F(LoaderTest, MissingLibraryLeavesAnEmptyTableAndIsRetried) {
    TokenLibrary library("libtkmw_missing.so", m_beside, m_system);
    kx::FunctionTable& table = library.Table();
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(table.module, nullptr);
    EXPECT_EQ(table.TK_ListReaders, nullptr);
    EXPECT_EQ(table.TK_ConnectDev, nullptr);

    // The library appears later (installed meanwhile): the next access loads it.
    copyInto(m_system, "libtkmw_a.so", "libtkmw_missing.so");
    library.Table();
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_NE(table.TK_ConnectDev, nullptr);
}

TEST_F(LoaderTest, LibraryWithoutConnectKeepsItsEntriesButCountsAsNotLoaded) {
    copyInto(m_beside, "libtkmw_noconnect.so", "libtkmw_x.so");
    copyInto(m_beside, "libtkmw_a.so", "libtkmw_y.so");
    // The name source changes between attempts, as a language switch would.
    std::string current = "libtkmw_x.so";
    TokenLibrary library([&current] { return current; }, m_beside, m_system);

    kx::FunctionTable& table = library.Table();
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_NE(table.module, nullptr);
    EXPECT_NE(table.TK_ListReaders, nullptr);
    EXPECT_NE(table.TK_GetDevState, nullptr);
    EXPECT_EQ(table.TK_ConnectDev, nullptr);

    current = "libtkmw_y.so";
    library.Table();
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_NE(table.TK_ConnectDev, nullptr);
    EXPECT_EQ(library.LoadedPath(), m_beside + "/libtkmw_y.so");

    // Once loaded, accesses do not search again.
    current = "libtkmw_x.so";
    library.Table();
    EXPECT_EQ(library.LoadedPath(), m_beside + "/libtkmw_y.so");

    // Unloading clears handle and flag; the next access loads again.
    library.Unload();
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(table.module, nullptr);
    current = "libtkmw_y.so";
    library.Table();
    EXPECT_TRUE(library.IsLoaded());
}

// Exit handlers run in the reverse order of their registration: one registered
// before the first GetFunctionTable runs after the table's own, as a monitor thread
// still handling a token event during exit would.
void touchTableAfterItsExitHandler() {
    kx::FunctionTable& table = kx::GetFunctionTable();
    std::_Exit(table.module == nullptr && table.TK_ConnectDev != nullptr ? 0 : 3);
}

TEST(ProcessTable, NothingReloadsTheLibraryAfterExitHasBegun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(touchTableAfterItsExitHandler);
            ASSERT_NE(kx::GetFunctionTable().module, nullptr);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The file an entry was bound from.
std::string fileOf(PFN_TK_ConnectDev entry) {
    Dl_info info{};
    if (entry == nullptr || dladdr(reinterpret_cast<void*>(entry), &info) == 0)
        return std::string();
    return info.dli_fname;
}

TEST(ProcessTable, LoadsTheLibraryOfTheLanguageFromBesideTheExecutable) {
    kx::FunctionTable& table = kx::GetFunctionTable();
    ASSERT_NE(table.module, nullptr);
    EXPECT_EQ(fileOf(table.TK_ConnectDev), builtLibrary("libtkmw_a.so"));
    EXPECT_EQ(&table, &kx::GetFunctionTable());

    // The Chinese table names the other build; it is picked at the next load.
    kx::SetUiLanguage(kx::LangChinese);
    kx::GetFunctionTable();
    EXPECT_EQ(fileOf(table.TK_ConnectDev), builtLibrary("libtkmw_a.so"));
    kx::UnloadFunctionTable();
    EXPECT_EQ(table.module, nullptr);
    kx::GetFunctionTable();
    EXPECT_NE(table.module, nullptr);
    EXPECT_EQ(fileOf(table.TK_ConnectDev), builtLibrary("libtkmw_b.so"));
    kx::SetUiLanguage(kx::LangEnglish);
}

TEST(HexText, TwoUpperCaseDigitsPerByteHighNibbleFirst) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0x00, 0x9F, 0xA0, 0xFF}, "009FA0FF"},
        {{}, ""},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx::HexText(c.bytes.data(), c.bytes.size()), c.text);

        // The buffer form writes exactly two characters per byte and no terminator.
        char out[20];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(kx::HexText(c.bytes.data(), c.bytes.size(), out), 0);
        const size_t written = 2 * c.bytes.size();
        EXPECT_EQ(std::string(out, written), c.text);
        EXPECT_EQ(out[written], '#');
    }
}

} // namespace
