// The pacing of the monitor's event wait: bursts pass, a run of waits that
// return at once is slowed down step by step, a wait that blocked ends it.
#include "monitor/WaitPacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(WaitPacer, PacesOnlyLongRunsOfQuickWaits) {
    struct Case {
        const char* name;
        int quickWaits;      // waits of 0 ms in a row
        long long lastPause; // the pause after the last of them
    } cases[] = {
        {"a burst of queued events", kx::WaitPacer::kFreeQuickWaits, 0},
        {"one beyond the burst", kx::WaitPacer::kFreeQuickWaits + 1, 10},
        {"doubling", kx::WaitPacer::kFreeQuickWaits + 4, 80},
        {"up to the longest pause", kx::WaitPacer::kFreeQuickWaits + 40, 1000},
    };
    for (const Case& c : cases) {
        kx::WaitPacer pacer;
        milliseconds pause{0};
        int started = 0;
        for (int i = 0; i < c.quickWaits; ++i) {
            pause = pacer.afterWait(milliseconds(0));
            started += pacer.startedPacing() ? 1 : 0;
        }
        EXPECT_EQ(pause.count(), c.lastPause) << c.name;
        EXPECT_EQ(started, c.lastPause > 0 ? 1 : 0) << c.name << ": one notice per run";
    }
}

TEST(WaitPacer, AWaitThatBlockedEndsTheRun) {
    kx::WaitPacer pacer;
    for (int i = 0; i < kx::WaitPacer::kFreeQuickWaits + 5; ++i)
        pacer.afterWait(milliseconds(1));
    EXPECT_EQ(pacer.afterWait(milliseconds(300)).count(), 0);
    for (int i = 0; i < kx::WaitPacer::kFreeQuickWaits; ++i)
        EXPECT_EQ(pacer.afterWait(milliseconds(0)).count(), 0) << "a fresh burst passes";
    EXPECT_EQ(pacer.afterWait(milliseconds(0)), kx::WaitPacer::kFirstPause);
}

} // namespace
