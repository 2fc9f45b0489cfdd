// Key tables and shuffle of the on-screen keyboard.
#include "controls/KeyboardLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using kx::KeyboardLayout;

// A random source that hands out the given 32-bit draws in order; false once
// they run out.
KeyboardLayout::RandomBytes Scripted(std::vector<uint32_t> draws) {
    auto queue = std::make_shared<std::deque<uint32_t>>(draws.begin(), draws.end());
    return [queue](unsigned char* buffer, size_t length) {
        if (length != sizeof(uint32_t) || queue->empty())
            return false;
        const uint32_t value = queue->front();
        queue->pop_front();
        std::memcpy(buffer, &value, sizeof value);
        return true;
    };
}

std::string Sorted(std::string s) {
    std::sort(s.begin(), s.end());
    return s;
}

TEST(KeyboardLayoutTest, TablesInKeyOrder) {
    KeyboardLayout layout;
    EXPECT_EQ(layout.characters(false), "`1234567890-=qwertyuiop[]\\asdfghjkl;'zxcvbnm,./");
    EXPECT_EQ(layout.characters(true), "~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?");
    EXPECT_EQ(layout.character(-1, false), '\0');
    EXPECT_EQ(layout.character(KeyboardLayout::kKeyCount, true), '\0');
}

// The draws decide the swaps from the top down: p drawn below i is swapped with
// i - 1, for i from 10 to 1. Draws in the incomplete top block of 2^32 are drawn
// again, so they cannot favour small numbers.
TEST(KeyboardLayoutTest, ShuffleFollowsTheDrawsFromTheTop) {
    struct Case {
        const char* name;
        std::vector<uint32_t> draws;
        std::string digits;
    };
    const uint32_t top = 0xFFFFFFFFu; // 2^32 - 1 is in the incomplete block for 10
    const std::vector<Case> cases = {
        {"every p is i - 1: nothing moves", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, "1234567890"},
        {"every p is 0: each step swaps the front with i - 1",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "2345678901"},
        {"only the first draw swaps", {3, 8, 7, 6, 5, 4, 3, 2, 1, 0}, "1230567894"},
        {"a draw of the top block is drawn again",
         {top, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
         "1234567890"},
        {"large draws count modulo i", {19, 17, 15, 13, 11, 9, 7, 5, 3, 1}, "1234567890"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardLayout layout(Scripted(c.draws));
        ASSERT_TRUE(layout.relabel(false));
        EXPECT_EQ(layout.digits(), c.digits);
        EXPECT_EQ(layout.characters(false).substr(11), "-=qwertyuiop[]\\asdfghjkl;'zxcvbnm,./");
    }
}

// A failing random source leaves the table it failed on as it was (never half
// shuffled) and says so.
TEST(KeyboardLayoutTest, FailingSourceMovesNothing) {
    KeyboardLayout digitsFail(Scripted({0, 0, 0}));
    EXPECT_FALSE(digitsFail.relabel(false));
    EXPECT_EQ(digitsFail.digits(), "1234567890");

    std::vector<uint32_t> digitsOnly(10, 0);
    KeyboardLayout othersFail(Scripted(digitsOnly));
    EXPECT_FALSE(othersFail.relabel(true));
    EXPECT_EQ(othersFail.digits(), "2345678901");
    EXPECT_EQ(othersFail.characters(false).substr(11), "-=qwertyuiop[]\\asdfghjkl;'zxcvbnm,./");
}

// With all keys shuffled, keys 11 to 46 are a permutation of their characters,
// the backtick stays first and the shifted table never moves.
TEST(KeyboardLayoutTest, AllKeysShuffleKeepsEachCharacterOnce) {
    KeyboardLayout layout;
    const std::string before = layout.characters(false);
    bool moved = false;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(layout.relabel(true));
        const std::string now = layout.characters(false);
        EXPECT_EQ(now[0], '`');
        EXPECT_EQ(Sorted(now.substr(11)), Sorted(before.substr(11)));
        EXPECT_EQ(Sorted(layout.digits()), "0123456789");
        moved = moved || now.substr(11) != before.substr(11);
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(layout.characters(true), "~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?");
}

// Over 60,000 relabels every digit lands on every key, and every key's digit
// moves to every key, about equally often: chi-square over the 10 x 10 tables
// (81 degrees of freedom) stays below 157, which a fair shuffle exceeds about
// once in a million runs. A shuffle that never leaves a digit in place, one that
// skips a position, or one seeded by the clock (the same layout for a whole
// second) fails it.
TEST(KeyboardLayoutTest, DigitsLandEverywhereEquallyOften) {
    constexpr int kRelabels = 60000;
    constexpr double kBound = 157.0;
    KeyboardLayout layout;
    std::array<std::array<int, 10>, 10> digitOnKey{};
    std::array<std::array<int, 10>, 10> moves{};
    std::string previous = layout.digits();
    for (int n = 0; n < kRelabels; ++n) {
        ASSERT_TRUE(layout.relabel(false));
        const std::string now = layout.digits();
        for (int key = 0; key < 10; ++key) {
            ++digitOnKey[key][now[key] - '0'];
            ++moves[previous.find(now[key])][key];
        }
        previous = now;
    }
    auto chiSquare = [](const std::array<std::array<int, 10>, 10>& table) {
        const double expected = kRelabels / 10.0;
        double sum = 0;
        for (const auto& row : table)
            for (int observed : row)
                sum += (observed - expected) * (observed - expected) / expected;
        return sum;
    };
    EXPECT_LT(chiSquare(digitOnKey), kBound);
    EXPECT_LT(chiSquare(moves), kBound);
}

// Two keyboards relabelled within the same second do not show the same digits:
// the order does not follow from the clock.
TEST(KeyboardLayoutTest, SameSecondGivesDifferentLayouts) {
    for (int pair = 0; pair < 5; ++pair) {
        KeyboardLayout first;
        KeyboardLayout second;
        ASSERT_TRUE(first.relabel(false));
        ASSERT_TRUE(second.relabel(false));
        EXPECT_NE(first.digits(), second.digits()) << "10! layouts, one in 3.6 million alike";
    }
}

} // namespace
