// Insertion latency over repeated insertions and removals of a token with one
// application and two containers: from starting `tksim insert` in another
// process, and from the moment the token appears in its reader (the benchmark
// links the reader's slot entry itself, as tksim does, in every other round),
// to the device monitor's post of code 1; and from `tksim remove` to the post of
// code 2. The last lines sum up, one figure per line, for scripts:
//
//   insertion from=plug median_ms=... p95_ms=...
//   insertion from=tksim median_ms=... p95_ms=...
//   removal from=tksim median_ms=... p95_ms=...
//
// Before each insertion and removal the benchmark lets the monitor sit in its
// wait for a while, as it does between a user's actions: waits that return
// almost at once, many in a row, are taken for a broken middleware and paced
// (monitor/WaitPacer.h), which back-to-back rounds on a fast machine would
// trigger and then measure instead of the insertion.
//
// Prints figures only.
#include "monitor/DeviceMonitor.h"
#include "monitor/WaitPacer.h"
#include "token/TokenLibrary.h"
#include "unit/SimHarness.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a wait that blocked to count as one that blocked.
constexpr auto kIdleBeforeAction = 4 * kx::WaitPacer::kQuick;

using kxtest::SimHarness;

bool runTksim(const std::vector<std::string>& args) {
    return SimHarness::tksim(args) == 0;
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

// Plugs the token into reader `index` the way tksim does (a slot entry naming
// the token file, linked into the reader folder at once) and answers the moment
// the entry appeared. The benchmark plugs by itself so that this moment is
// known to the microsecond.
bool plugAt(const std::string& folder, int index, const std::string& token, int round,
            Clock::time_point& at) {
    const std::string tmp = folder + "/.tmp.bench." + std::to_string(getpid());
    const std::string slot = folder + "/slot." + std::to_string(index);
    char nonce[32];
    std::snprintf(nonce, sizeof nonce, "b%08x%06d", static_cast<unsigned>(getpid()), round);
    const std::string content = std::string(nonce) + "\n" + token + "\n";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    at = Clock::now();
    const bool linked = written && link(tmp.c_str(), slot.c_str()) == 0;
    unlink(tmp.c_str());
    return linked;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-22s n=%zu  min %.2f ms  median %.2f ms  p95 %.2f ms\n", what, ms.size(),
                percentile(ms, 0.0), percentile(ms, 0.5), percentile(ms, 0.95));
}

void summary(const char* what, const char* from, const std::vector<double>& ms) {
    if (!ms.empty())
        std::printf("%s from=%s median_ms=%.3f p95_ms=%.3f\n", what, from, percentile(ms, 0.5),
                    percentile(ms, 0.95));
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    SimHarness sim;
    if (sim.dir().empty()) {
        std::fprintf(stderr, "could not make a temporary folder\n");
        return 1;
    }

    const std::string token = sim.makeToken("bench.tok", {"--label", "Bench"});
    const bool prepared =
        !token.empty() && runTksim({"container", "add", token, "APP1", "C1"}) &&
        runTksim({"container", "add", token, "APP1", "C2"}) &&
        runTksim({"cert", token, "APP1", "C1", "--kind", "sign", "--generate"}) &&
        runTksim({"cert", token, "APP1", "C2", "--kind", "exchange", "--generate"});
    if (!prepared) {
        std::fprintf(stderr, "could not prepare the token with tksim\n");
        return 1;
    }

    // Only the library of this build: never one installed on the system.
    kx::TokenLibrary library("libtkmw_a.so", SimHarness::binDir(), "/nonexistent");
    PostWatch watch;
    kx::DeviceMonitor monitor(library, [&watch](QObject*, uint32_t code) { watch.record(code); });
    if (!monitor.EnsureReady() || !monitor.StartMonitorThread()) {
        std::fprintf(stderr, "the monitor did not start\n");
        return 1;
    }

    const std::string readers = sim.dir() + "/readers";
    std::vector<double> insertion;
    std::vector<double> fromPlug;
    std::vector<double> removal;
    size_t seen = 0;
    for (int i = 0; i < rounds; ++i) {
        // Rounds alternate: tksim insert in another process, then the plug itself.
        std::this_thread::sleep_for(kIdleBeforeAction);
        Clock::time_point posted;
        Clock::time_point start = Clock::now();
        const bool byTksim = i % 2 == 0;
        int pid = -1;
        if (byTksim) {
            pid = SimHarness::startTksim({"insert", token, "0"});
        } else if (!plugAt(readers, 0, token, i, start)) {
            std::fprintf(stderr, "could not plug the token into %s\n", readers.c_str());
            break;
        }
        if (!watch.waitFor(kx::DeviceEventInserted, seen, posted) ||
            (byTksim && SimHarness::waitTksim(pid) != 0)) {
            std::fprintf(stderr, "insertion %d was not announced\n", i);
            break;
        }
        (byTksim ? insertion : fromPlug)
            .push_back(std::chrono::duration<double, std::milli>(posted - start).count());

        std::this_thread::sleep_for(kIdleBeforeAction);
        start = Clock::now();
        pid = SimHarness::startTksim({"remove", "0"});
        if (!watch.waitFor(kx::DeviceEventRemoved, seen, posted) ||
            SimHarness::waitTksim(pid) != 0) {
            std::fprintf(stderr, "removal %d was not announced\n", i);
            break;
        }
        removal.push_back(std::chrono::duration<double, std::milli>(posted - start).count());
    }

    monitor.JoinMonitorThread([] { runTksim({"wake"}); });

    if (insertion.empty())
        return 1;
    std::printf("token with one application and two containers, %zu rounds\n", insertion.size());
    report("insertion from tksim", insertion);
    if (!fromPlug.empty())
        report("insertion from plug", fromPlug);
    if (!removal.empty())
        report("removal from tksim", removal);
    summary("insertion", "plug", fromPlug);
    summary("insertion", "tksim", insertion);
    summary("removal", "tksim", removal);
    return 0;
}
