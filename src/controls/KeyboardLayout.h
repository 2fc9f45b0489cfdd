// The key tables of the on-screen keyboard and their shuffle. One layout is
// shared by every keyboard of the process; the widgets only show it.
//
// Keys are numbered 0 to 46 (control 1001 + key). Key 0 is the backtick, keys 1
// to 10 take the digits in the shuffled digit order, the others the unshifted
// table; with Shift every key shows the fixed shifted table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kx {

class KeyboardLayout {
public:
    static constexpr int kKeyCount = 47;
    static constexpr int kDigitCount = 10;
    // Keys 1 to 10 carry the digits; keys from 11 on move only when the keyboard
    // option asks for all character keys to be shuffled.
    static constexpr int kFirstDigitKey = 1;
    static constexpr int kFirstOtherKey = 11;

    // Fills `length` bytes with random bytes; false when it cannot.
    using RandomBytes = std::function<bool(unsigned char* buffer, size_t length)>;

    // `random` empty: the kernel's cryptographic generator. A layout known
    // from the time of day would let anyone who logs clicks read the PIN back.
    explicit KeyboardLayout(RandomBytes random = {});

    // Reshuffles the digit order in place and, with `allKeys`, the unshifted
    // characters of keys 11 to 46 too. Successive calls keep permuting the
    // current order. False when the random source failed: a table whose draws
    // failed keeps its order (never a half-shuffled one), and a log line says so.
    bool relabel(bool allKeys);

    // The character key `key` shows and types.
    char character(int key, bool shifted) const;
    // All 47 characters in key order.
    std::string characters(bool shifted) const;
    // The digits in key order (keys 1 to 10).
    std::string digits() const;

    // The layout shared by all keyboards of the process.
    static KeyboardLayout& shared();

private:
    // Fisher-Yates from the top: for i from `count` down to 1 a position p below
    // i is drawn and swapped with i - 1. Works on a copy; false when a draw fails.
    template <size_t N> bool shuffle(std::array<char, N>& table, size_t first, uint32_t count);
    // A number below `bound` (at least 1), uniform: draws that fall into the
    // incomplete last block of 2^32 are drawn again.
    bool uniformBelow(uint32_t bound, uint32_t& value);

    RandomBytes m_random;
    std::array<char, kKeyCount> m_unshifted;
    std::array<char, kDigitCount> m_digits;
};

} // namespace kx
