// Insertion latency: from starting `tksim insert` in another process to the device
// monitor's post of code 1, over repeated insertions and removals of a token with
// one application and two containers. Prints figures only.
#include "monitor/DeviceMonitor.h"
#include "token/TokenLibrary.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBinDir = kx::TokenLibrary::ExecutableDirectory();

pid_t startTksim(const std::vector<std::string>& args) {
    const std::string tool = kBinDir + "/tksim";
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool finished(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool runTksim(const std::vector<std::string>& args) {
    return finished(startTksim(args));
}

// Receives the monitor's posts and wakes the timing loop.
class PostWatch {
public:
    void record(uint32_t code) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_codes.push_back({code, Clock::now()});
        }
        m_changed.notify_all();
    }
    // The time of the next post of `code` after position `from`; false when none
    // comes within a minute.
    bool waitFor(uint32_t code, size_t& from, Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool seen = m_changed.wait_for(lock, std::chrono::minutes(1), [&] {
            for (; from < m_codes.size(); ++from)
                if (m_codes[from].first == code)
                    return true;
            return false;
        });
        if (seen)
            at = m_codes[from++].second;
        return seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<uint32_t, Clock::time_point>> m_codes;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-10s n=%zu  min %.2f ms  median %.2f ms  p95 %.2f ms\n", what, ms.size(),
                percentile(ms, 0.0), percentile(ms, 0.5), percentile(ms, 0.95));
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    std::string dir = (std::filesystem::temp_directory_path() / "kx-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("TKSIM_DIR", (dir + "/readers").c_str(), 1);
    setenv("KX_CERTSTORE", (dir + "/MY.sqlite").c_str(), 1);

    const std::string token = dir + "/bench.tok";
    const bool prepared =
        runTksim({"create", token, "--label", "Bench"}) &&
        runTksim({"container", "add", token, "APP1", "C1"}) &&
        runTksim({"container", "add", token, "APP1", "C2"}) &&
        runTksim({"cert", token, "APP1", "C1", "--kind", "sign", "--generate"}) &&
        runTksim({"cert", token, "APP1", "C2", "--kind", "exchange", "--generate"});
    if (!prepared) {
        std::fprintf(stderr, "could not prepare the token with tksim\n");
        return 1;
    }

    // Only the library of this build: never one installed on the system.
    kx::TokenLibrary library("libtkmw_a.so", kBinDir, "/nonexistent");
    PostWatch watch;
    kx::DeviceMonitor monitor(library, [&watch](QObject*, uint32_t code) { watch.record(code); });
    if (!monitor.EnsureReady() || !monitor.StartMonitorThread()) {
        std::fprintf(stderr, "the monitor did not start\n");
        return 1;
    }

    std::vector<double> insertion;
    std::vector<double> removal;
    size_t seen = 0;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point posted;
        Clock::time_point start = Clock::now();
        pid_t pid = startTksim({"insert", token, "0"});
        if (!watch.waitFor(kx::DeviceEventInserted, seen, posted) || !finished(pid)) {
            std::fprintf(stderr, "insertion %d was not announced\n", i);
            break;
        }
        insertion.push_back(std::chrono::duration<double, std::milli>(posted - start).count());

        start = Clock::now();
        pid = startTksim({"remove", "0"});
        if (!watch.waitFor(kx::DeviceEventRemoved, seen, posted) || !finished(pid)) {
            std::fprintf(stderr, "removal %d was not announced\n", i);
            break;
        }
        removal.push_back(std::chrono::duration<double, std::milli>(posted - start).count());
    }

    monitor.JoinMonitorThread([] { runTksim({"wake"}); });
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    if (insertion.empty())
        return 1;
    std::printf("token with one application and two containers, %zu rounds\n", insertion.size());
    report("insertion", insertion);
    if (!removal.empty())
        report("removal", removal);
    return 0;
}
