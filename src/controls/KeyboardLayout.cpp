// Key tables and shuffle of the on-screen keyboard.
#include "controls/KeyboardLayout.h"

#include "controls/UiLog.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace kx {

namespace {

// Keeps the keyboard's character tables and reshuffles them with kernel randomness. relabel
// shuffles the digit table and, when asked, the unshifted keys from 11 on. shuffle draws each
// position through uniformBelow, which pulls four bytes at a time from the random source.
// character then serves shifted keys from the fixed shifted table, keys 1 to 10 from the digit
// table and the rest from the unshifted copy.
constexpr char kUnshifted[] = "`1234567890-=qwertyuiop[]\\asdfghjkl;'zxcvbnm,./";
constexpr char kShifted[] = "~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
constexpr char kDigits[] = "1234567890";
static_assert(sizeof(kUnshifted) == KeyboardLayout::kKeyCount + 1);
static_assert(sizeof(kShifted) == KeyboardLayout::kKeyCount + 1);
static_assert(sizeof(kDigits) == KeyboardLayout::kDigitCount + 1);

// The kernel's generator: the shuffle needs unpredictable draws, and the
// program starts without loading a cryptographic library for a few bytes.
bool KernelRandom(unsigned char* buffer, size_t length) {
    // getrandom may fill less than asked, so the loop advances by what it got. An interrupted call
    // retries; any other error fails the whole fill.
    while (length > 0) {
        const ssize_t got = getrandom(buffer, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

KeyboardLayout::KeyboardLayout(RandomBytes random)
    : m_random(random ? std::move(random) : RandomBytes(KernelRandom)) {
    std::memcpy(m_unshifted.data(), kUnshifted, kKeyCount);
    std::memcpy(m_digits.data(), kDigits, kDigitCount);
}

KeyboardLayout& KeyboardLayout::shared() {
    static KeyboardLayout layout;
    return layout;
}

// For bound 10, max % 10 is 5, so rejectFrom is 2^32 - 7, and the 4294967290 accepted values are
// an exact multiple of 10. For bound 8 the term wraps to 0 and nothing is rejected.
bool KeyboardLayout::uniformBelow(uint32_t bound, uint32_t& value) {
    // 2^32 mod bound values at the top would make the low results more likely.
    const uint32_t rejectFrom = std::numeric_limits<uint32_t>::max() -
                                (std::numeric_limits<uint32_t>::max() % bound + 1) % bound;
    for (;;) {
        uint32_t raw = 0;
        unsigned char bytes[sizeof raw];
        if (!m_random(bytes, sizeof bytes))
            return false;
        std::memcpy(&raw, bytes, sizeof raw);
        std::memset(bytes, 0, sizeof bytes);
        if (raw <= rejectFrom) {
            value = raw % bound;
            return true;
        }
    }
}

template <size_t N>
bool KeyboardLayout::shuffle(std::array<char, N>& table, size_t first, uint32_t count) {
    std::array<char, N> order = table;
    for (uint32_t i = count; i >= 1; --i) {
        uint32_t p = 0;
        if (!uniformBelow(i, p))
            return false;
        if (p != i - 1)
            std::swap(order[first + p], order[first + i - 1]);
    }
    table = order;
    return true;
}

bool KeyboardLayout::relabel(bool allKeys) {
    if (!shuffle(m_digits, 0, kDigitCount)) {
        qCWarning(lcUi)
            << "keyboard: no random numbers for the digit order, keys left as they were";
        return false;
    }
    // The digits are already reshuffled by this point, so a failure here leaves a new digit order
    // beside the old character keys.
    if (allKeys && !shuffle(m_unshifted, kFirstOtherKey, kKeyCount - kFirstOtherKey)) {
        qCWarning(lcUi)
            << "keyboard: no random numbers for the character keys, they keep their order";
        return false;
    }
    return true;
}

char KeyboardLayout::character(int key, bool shifted) const {
    if (key < 0 || key >= kKeyCount)
        return '\0';
    // Shifted captions never move, whatever relabel did.
    if (shifted)
        return kShifted[key];
    // Entries 1 to 10 of the unshifted table are never read, because the digit table overrides
    // them.
    if (key >= kFirstDigitKey && key < kFirstDigitKey + kDigitCount)
        return m_digits[static_cast<size_t>(key - kFirstDigitKey)];
    return m_unshifted[static_cast<size_t>(key)];
}

std::string KeyboardLayout::characters(bool shifted) const {
    std::string all;
    for (int key = 0; key < kKeyCount; ++key)
        all.push_back(character(key, shifted));
    return all;
}

std::string KeyboardLayout::digits() const {
    return std::string(m_digits.begin(), m_digits.end());
}

} // namespace kx
