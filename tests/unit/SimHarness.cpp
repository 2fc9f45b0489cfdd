// Helpers of the token and monitor tests around the virtual token middleware.
#include "unit/SimHarness.h"

#include "token/TokenLibrary.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

// Declared so that posix_spawn can hand every tksim child this process's environment, including
// the TKSIM_DIR, TKSIM_READERS and KX_CERTSTORE values set in the constructor.
extern char** environ;

namespace kxtest {

SimHarness::SimHarness() {
    // mkdtemp rewrites the six X's of the buffer in place, so pattern names the created folder
    // only when the call succeeds, and only then is it kept in m_dir.
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr)
        m_dir = pattern;
    // These are set in the process environment, so the middleware loaded here and each tksim child
    // see the same reader directory; the count of 4 matches the four reader names kReader0 to
    // kReader3.
    setenv("TKSIM_DIR", (m_dir + "/readers").c_str(), 1);
    setenv("TKSIM_READERS", "4", 1);
    // Whatever registers certificates during a test writes to a store of its own.
    setenv("KX_CERTSTORE", (m_dir + "/MY.sqlite").c_str(), 1);
}

SimHarness::~SimHarness() {
    // Each reader is unplugged before the folder goes, because the reader directory lives inside
    // it; the exit statuses are ignored, since most readers are usually already empty.
    for (const char* reader : {kReader0, kReader1, kReader2, kReader3})
        tksim({"remove", reader});
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ignored);
}

std::string SimHarness::binDir() {
    return kx::TokenLibrary::ExecutableDirectory();
}

int SimHarness::tksim(const std::vector<std::string>& args) {
    // A failed start gives -1, and waitTksim turns that into -1 as well, so callers check a single
    // status.
    return waitTksim(startTksim(args));
}

int SimHarness::startTksim(const std::vector<std::string>& args) {
    return spawnTksim(args, -1);
}

int SimHarness::spawnTksim(const std::vector<std::string>& args, int outputFd) {
    const std::string tool = binDir() + "/tksim";
    std::vector<char*> argv;
    // The pointers borrow from tool and args, which outlive the posix_spawn call; the const_cast
    // only fits the char* const[] parameter, and the array must end with a null entry.
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Quiet: a failing tksim call is checked by the test, not read by a person.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to outputFd when one is given and to /dev/null otherwise, while
    // standard error is always discarded.
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn reports failure through its return value rather than errno, and pid is
    // meaningful only when that value is 0.
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? static_cast<int>(pid) : -1;
}

int SimHarness::waitTksim(int pid) {
    // The result is -1 for a pid that never started, for a failed wait, or for a child ended by a
    // signal; otherwise it is the exit code, 0 to 255.
    if (pid <= 0)
        return -1;
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid), &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string SimHarness::tokenInfo(const std::string& token, const std::string& key) {
    int pipeFds[2];
    // Both ends are close-on-exec; the dup2 onto fd 1 makes the child's copy of the write end
    // survive exec, so the child holds no stray pipe ends.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return "<no pipe>";
    const int pid = spawnTksim({"info", token}, pipeFds[1]);
    // The parent must close its write end, or read would never see end-of-file after the child
    // exits. If the spawn failed, read returns 0 at once and the result is "<no KEY>".
    close(pipeFds[1]);
    std::string output;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<size_t>(got));
    close(pipeFds[0]);
    // The child is reaped only after all of its output has been read, so a child that writes more
    // than the pipe holds is not left blocked.
    waitTksim(pid);
    // One "key<TAB>value" line per key.
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        const size_t tab = line.find('\t');
        // A line matches only when the text before its first tab is exactly key. For output
        // "serial\t12\nlabel\tkx", the key "label" gives tab 5, which equals the key's size, so
        // the result is "kx". A leading tab never matches, so an empty key always gives "<no >".
        if (tab != std::string::npos && tab > 0 && line.compare(0, tab, key) == 0 &&
            tab == key.size())
            return line.substr(tab + 1);
        // On the last line end equals the size, so start moves past the end and the loop stops; a
        // final line without a newline is still checked.
        start = end + 1;
    }
    return "<no " + key + ">";
}

std::string SimHarness::makeToken(const std::string& name,
                                  const std::vector<std::string>& options) {
    // The token file sits inside the harness folder, so the destructor deletes it. Options follow
    // the path on the tksim command line, and any nonzero exit gives "".
    const std::string path = m_dir + "/" + name;
    std::vector<std::string> args{"create", path};
    args.insert(args.end(), options.begin(), options.end());
    return tksim(args) == 0 ? path : std::string();
}

bool SimHarness::insert(const std::string& token, const std::string& reader) {
    return tksim({"insert", token, reader}) == 0;
}

bool SimHarness::remove(const std::string& reader) {
    return tksim({"remove", reader}) == 0;
}

bool SimHarness::setFault(const std::string& token, const std::string& entry,
                          const std::string& value) {
    // Entry and value travel to tksim as a single "entry=value" argument.
    return tksim({"set", token, entry + "=" + value}) == 0;
}

} // namespace kxtest
