// Pacing of the monitor thread's event wait.
#include "monitor/WaitPacer.h"

#include <algorithm>

namespace kx {

std::chrono::milliseconds WaitPacer::afterWait(Duration took) {
    m_started = false;
    // A wait that blocked ends the run: the count and the pause go back to zero, so pacing only
    // follows an unbroken run of quick waits.
    if (took >= kQuick) {
        m_quickInRow = 0;
        m_pause = std::chrono::milliseconds(0);
        return m_pause;
    }
    // The count stops at 33, so a long run cannot overflow it.
    if (m_quickInRow <= kFreeQuickWaits)
        ++m_quickInRow;
    if (m_quickInRow <= kFreeQuickWaits)
        return std::chrono::milliseconds(0);
    m_started = m_pause.count() == 0;
    // Traced: waits 1 to 32 get no pause; the 33rd gets 10 ms; after that 20, 40, 80, 160, 320 and
    // 640 ms, then 1000 ms for every later quick wait.
    m_pause = m_started ? kFirstPause : std::min(m_pause * 2, kLongestPause);
    return m_pause;
}

} // namespace kx
