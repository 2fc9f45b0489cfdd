// Tray balloons under a flood: a burst passes, then they coalesce to the latest,
// which comes out once the burst window has room again.
#include "controls/BalloonPacer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kx::BalloonPacer;
using std::chrono::milliseconds;

TEST(BalloonPacer, BurstPassesFloodCoalescesToTheLatest) {
    BalloonPacer pacer;
    const auto t0 = BalloonPacer::Clock::time_point() + std::chrono::hours(1);
    for (int i = 0; i < BalloonPacer::kBurst; ++i)
        EXPECT_TRUE(pacer.offer("burst " + std::to_string(i), t0 + milliseconds(i))) << i;
    for (int i = 0; i < 5000; ++i)
        EXPECT_FALSE(pacer.offer("flood " + std::to_string(i), t0 + milliseconds(20)));
    EXPECT_TRUE(pacer.holding());
    EXPECT_FALSE(pacer.takeDue(t0 + milliseconds(500)).has_value()) << "no room yet";
    EXPECT_EQ(pacer.nextRoom(), t0 + BalloonPacer::kWindow);

    std::optional<std::string> due = pacer.takeDue(pacer.nextRoom());
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, "flood 4999") << "only the latest is shown";
    EXPECT_FALSE(pacer.holding());
    EXPECT_FALSE(pacer.takeDue(t0 + std::chrono::seconds(5)).has_value());

    // Once the flood is over, balloons pass as they come again.
    EXPECT_TRUE(pacer.offer("calm", t0 + std::chrono::seconds(10)));
}

} // namespace
