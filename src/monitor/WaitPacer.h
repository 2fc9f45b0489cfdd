// Pacing of the monitor thread's event wait. A middleware whose wait returns at
// once, call after call (a broken library, a vanished token service), would
// turn the thread into a busy loop; a burst of real events returns at once too,
// so only a long run of such waits is slowed down.
#pragma once

#include <chrono>

namespace kx {

class WaitPacer {
public:
    using Duration = std::chrono::steady_clock::duration;

    // A wait shorter than this did not block.
    static constexpr std::chrono::milliseconds kQuick{5};
    // So many quick waits in a row go unpaced (bursts of queued events).
    static constexpr int kFreeQuickWaits = 32;
    // Pauses between further quick waits: doubling from the first to the longest.
    static constexpr std::chrono::milliseconds kFirstPause{10};
    static constexpr std::chrono::milliseconds kLongestPause{1000};

    // The pause to make before the next wait, given how long the last one took.
    std::chrono::milliseconds afterWait(Duration took);
    // Whether the last afterWait started pacing (the first pause of a run).
    bool startedPacing() const { return m_started; }

private:
    int m_quickInRow = 0;
    bool m_started = false;
    std::chrono::milliseconds m_pause{0};
};

} // namespace kx
