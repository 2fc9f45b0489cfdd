// Insertion latency over repeated insertions and removals of a token with one
// application and two containers: from starting `tksim insert` in another
// process, and from the moment the token appears in its reader (the reader's
// slot entry, seen by an inotify watch of this benchmark on the reader
// folder), to the device monitor's post of code 1; and from `tksim remove` to
// the post of code 2. The last lines sum up, one figure per line, for scripts:
//
//   insertion from=plug median_ms=... p95_ms=...
//   insertion from=tksim median_ms=... p95_ms=...
//   removal from=tksim median_ms=... p95_ms=...
//
// Prints figures only.
#include "monitor/DeviceMonitor.h"
#include "token/TokenLibrary.h"
#include "unit/SimHarness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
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

// Notes when a reader's slot entry appears in the reader folder.
class SlotWatch {
public:
    explicit SlotWatch(const std::string& folder) : m_folder(folder) {
        m_fd = inotify_init1(IN_CLOEXEC);
        if (m_fd >= 0 && inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~SlotWatch() {
        if (m_fd >= 0) {
            m_stop = true;
            // Any entry wakes the reader thread; it then sees the stop.
            const std::string name = m_folder + "/.bench-wake";
            close(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            unlink(name.c_str());
            m_thread.join();
            close(m_fd);
        }
    }
    bool ok() const { return m_fd >= 0; }
    // The time the next slot entry appeared after position `from`.
    bool waitFor(size_t& from, Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool seen = m_changed.wait_for(lock, std::chrono::minutes(1),
                                             [&] { return from < m_times.size(); });
        if (seen)
            at = m_times[from++];
        return seen;
    }

private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        while (!m_stop) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            const Clock::time_point now = Clock::now();
            if (n <= 0)
                continue;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                // The virtual readers' slot entries are named "slot.<N>".
                if (event->len > 0 && std::string(event->name).rfind("slot.", 0) == 0) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_times.push_back(now);
                    }
                    m_changed.notify_all();
                }
            }
        }
    }

    std::string m_folder;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
};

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
    SlotWatch slots(readers);
    if (!slots.ok())
        std::fprintf(stderr, "cannot watch %s: no figure from the plug\n", readers.c_str());

    std::vector<double> insertion;
    std::vector<double> fromPlug;
    std::vector<double> removal;
    size_t seen = 0;
    size_t plugs = 0;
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
        Clock::time_point plugged;
        if (slots.ok() && slots.waitFor(plugs, plugged))
            fromPlug.push_back(std::chrono::duration<double, std::milli>(posted - plugged).count());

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
