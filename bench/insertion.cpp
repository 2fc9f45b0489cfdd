// Insertion latency: from starting `tksim insert` in another process to the device
// monitor's post of code 1, over repeated insertions and removals of a token with
// one application and two containers. Prints figures only.
#include "monitor/DeviceMonitor.h"
#include "token/TokenLibrary.h"
#include "unit/SimHarness.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

    std::vector<double> insertion;
    std::vector<double> removal;
    size_t seen = 0;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point posted;
        Clock::time_point start = Clock::now();
        int pid = SimHarness::startTksim({"insert", token, "0"});
        if (!watch.waitFor(kx::DeviceEventInserted, seen, posted) ||
            SimHarness::waitTksim(pid) != 0) {
            std::fprintf(stderr, "insertion %d was not announced\n", i);
            break;
        }
        insertion.push_back(std::chrono::duration<double, std::milli>(posted - start).count());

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
    report("insertion", insertion);
    if (!removal.empty())
        report("removal", removal);
    return 0;
}
