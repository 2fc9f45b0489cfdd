// A device-event sink for tests: records the codes the monitor posts and lets the
// test wait (boundedly) until an expected sequence has arrived.
#pragma once

#include "monitor/DeviceMonitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace kxtest {

class EventRecorder {
public:
    kx::DeviceMonitor::EventSink sink() {
        return [this](QObject*, uint32_t code) { record(code); };
    }

    void record(uint32_t code) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_codes.push_back(code);
        }
        m_changed.notify_all();
    }

    std::vector<uint32_t> codes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.clear();
    }

    // Waits until the recorded codes end with `tail`; false when they never do within
    // `limit` (a hang guard, not a measure).
    bool waitForTail(const std::vector<uint32_t>& tail,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            return m_codes.size() >= tail.size() &&
                   std::equal(tail.begin(), tail.end(), m_codes.end() - tail.size());
        });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint32_t> m_codes;
};

} // namespace kxtest
