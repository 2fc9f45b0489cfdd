// Fixture of the virtual middleware's own suite.
#include "sim_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

std::string binDir() {
    return executableDir();
}

Middleware& middleware() {
    // Built once per process on first call. A TK_CONTRACT_LIB value that is empty counts as unset
    // and falls back to the library beside the executable.
    static Middleware mw = [] {
        const char* env = std::getenv("TK_CONTRACT_LIB");
        return loadMiddleware(env != nullptr && *env != '\0' ? env : binDir() + "/libtkmw_a.so");
    }();
    return mw;
}

void SimContract::SetUp() {
    // The streamed message is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    ASSERT_TRUE(tk.missing.empty()) << "not bound: " << tk.missing.front();
    char pattern[] = "/tmp/tksim-contract-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_readers = m_dir + "/readers";
    // Read afresh by the library on every call: each case has its own readers.
    setenv("TKSIM_DIR", m_readers.c_str(), 1);
    unsetenv("TKSIM_READERS");
}

void SimContract::TearDown() {
    if (!m_dir.empty()) {
        std::error_code ec;
        // Owner permissions are restored first so remove_all can enter folders a case made
        // unreadable. Errors are swallowed through ec.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_dir, ec);
    }
}

// Wraps the string for the shell in single quotes and turns each quote into '\''. For example,
// it's becomes 'it'\''s'.
static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int SimContract::tksim(const std::vector<std::string>& args) {
    const char* env = std::getenv("TKSIM_TOOL");
    std::string cmd = quote(env != nullptr && *env != '\0' ? env : binDir() + "/tksim");
    for (const std::string& a : args)
        cmd += " " + quote(a);
    cmd += " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // A child ended by a signal yields -1 rather than an exit status.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string SimContract::makeToken(const std::string& name,
                                   const std::vector<std::string>& options) {
    std::string path = m_dir + "/" + name;
    std::vector<std::string> args = {"create", path};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(tksim(args), 0) << "tksim create " << name;
    return path;
}

std::string SimContract::plug(const std::string& path, const std::string& reader) {
    std::vector<std::string> args = {"insert", path};
    // With an empty reader the argument is left off, and the empty string is returned.
    if (!reader.empty())
        args.push_back(reader);
    EXPECT_EQ(tksim(args), 0) << "tksim insert " << path;
    return reader;
}

TK_HANDLE SimContract::connect(const std::string& reader) {
    TK_HANDLE dev = 0;
    EXPECT_EQ(tk.ConnectDev(reader.c_str(), &dev), TK_OK) << reader;
    // EXPECT rather than ASSERT: on failure the case goes on and gets a 0 handle.
    EXPECT_NE(dev, 0u);
    return dev;
}

TK_HANDLE SimContract::openApp(TK_HANDLE dev, const std::string& name) {
    TK_HANDLE app = 0;
    EXPECT_EQ(tk.OpenApplication(dev, name.c_str(), &app), TK_OK) << name;
    return app;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; an unopenable path gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
