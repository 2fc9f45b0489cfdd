// Pacing of tray balloons. Any program on the session bus may broadcast device
// events, each of which asks for a balloon; nobody can read thousands a second,
// and showing each costs the window's thread time and memory. A burst passes
// as it comes; beyond it, balloons coalesce to the latest, which is shown as
// soon as the burst window has room again.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace kx {

class BalloonPacer {
public:
    using Clock = std::chrono::steady_clock;

    // At most kBurst balloons are shown within any kWindow.
    static constexpr int kBurst = 16;
    static constexpr std::chrono::milliseconds kWindow{1000};

    // true: show `text` now. false: it is held as the latest balloon (replacing
    // any held before) until takeDue hands it out.
    bool offer(const std::string& text, Clock::time_point now);
    // The held balloon once there is room for it, else nothing.
    std::optional<std::string> takeDue(Clock::time_point now);
    bool holding() const { return m_held.has_value(); }
    // When takeDue will next have room (only meaningful while holding).
    Clock::time_point nextRoom() const;

private:
    void forgetBefore(Clock::time_point now);

    std::deque<Clock::time_point> m_shown;
    std::optional<std::string> m_held;
};

} // namespace kx
