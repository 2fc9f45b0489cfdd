// Pacing of tray balloons.
#include "controls/BalloonPacer.h"

namespace kx {

// Show times are pushed in order, so the oldest is at the front; with shows at 0 and 400 ms, now =
// 1000 ms drops only the first.
void BalloonPacer::forgetBefore(Clock::time_point now) {
    while (!m_shown.empty() && now - m_shown.front() >= kWindow)
        m_shown.pop_front();
}

bool BalloonPacer::offer(const std::string& text, Clock::time_point now) {
    forgetBefore(now);
    // While a balloon is held, a new one replaces it instead of showing, so only the latest is
    // handed out later.
    if (!m_held && static_cast<int>(m_shown.size()) < kBurst) {
        m_shown.push_back(now);
        return true;
    }
    m_held = text;
    return false;
}

std::optional<std::string> BalloonPacer::takeDue(Clock::time_point now) {
    forgetBefore(now);
    if (!m_held || static_cast<int>(m_shown.size()) >= kBurst)
        return std::nullopt;
    // The handed-out balloon counts against the burst like any shown one.
    m_shown.push_back(now);
    std::optional<std::string> due;
    due.swap(m_held);
    return due;
}

BalloonPacer::Clock::time_point BalloonPacer::nextRoom() const {
    return m_shown.empty() ? Clock::time_point() : m_shown.front() + kWindow;
}

} // namespace kx
