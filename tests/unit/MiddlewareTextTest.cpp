// Texts and name lists read out of middleware buffers that may be full to the
// last byte or lack their terminator.
#include "token/MiddlewareText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kx::BufferText;
using kx::SplitMultiString;
using kx::UnterminatedName;

// The buffer holds exactly `bytes` (capacity = its size), so a reader that looks
// past the capacity reads outside it.
struct TextCase {
    const char* what;
    std::string bytes;
    std::string expected;
};

// BufferText stops at the first NUL or after capacity minus one bytes, and drops a trailing
// incomplete UTF-8 sequence. With eight bytes, "abcdefgh" gives "abcdefg". "abcde" followed by a
// three-byte character is cut to seven bytes, leaving two bytes of that character, which are
// dropped to give "abcde".
TEST(BufferTextTest, StopsAtNulCapacityAndCharacterBoundary) {
    using namespace std::string_literals;
    // The s suffix makes std::string literals that keep their embedded NUL bytes, which a plain
    // char literal would cut at the first one.
    const TextCase cases[] = {
        {"short text", "abc\0\0\0\0\0"s, "abc"},
        {"fills all but the last byte", "abcdefg\0"s, "abcdefg"},
        {"no NUL at all", "abcdefgh"s, "abcdefg"},
        {"two-byte character cut", "abcdef\xC3\xA9"s, "abcdef"},
        {"three-byte character cut", "abcde\xE2\x82\xAC"s, "abcde"},
        {"last character complete", "abcd\xE2\x82\xAC\0"s, "abcd\xE2\x82\xAC"},
        {"lead byte without its continuation", "abcdef\xC3\0"s, "abcdef"},
        {"empty", "\0\0\0\0\0\0\0\0"s, ""},
    };
    for (const TextCase& c : cases) {
        const std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(BufferText(buffer.data(), buffer.size()), c.expected) << c.what;
    }
    // A null buffer or a zero capacity gives the empty text, without reading anything.
    EXPECT_EQ(BufferText(nullptr, 8), "");
    EXPECT_EQ(BufferText("abc", 0), "");
}

struct ListCase {
    const char* what;
    std::string bytes;
    std::vector<std::string> dropped; // UnterminatedName::Drop
    std::vector<std::string> kept;    // UnterminatedName::Keep
};

// Names are split at NULs until the first empty name or the end of the capacity. A last name that
// reaches the capacity without a terminator is dropped by default and kept with
// UnterminatedName::Keep. For example, "ab\0cdef" gives {"ab"} or {"ab", "cdef"}.
TEST(SplitMultiStringTest, NamesUpToTheFirstEmptyOneWithinTheCapacity) {
    using namespace std::string_literals;
    const ListCase cases[] = {
        {"two names", "ab\0cd\0\0\0"s, {"ab", "cd"}, {"ab", "cd"}},
        {"empty list", "\0\0\0\0"s, {}, {}},
        {"empty name ends the list", "ab\0\0cd\0\0"s, {"ab"}, {"ab"}},
        {"last name fills the buffer", "ab\0cdef"s, {"ab"}, {"ab", "cdef"}},
        {"one name without terminator", "abcd"s, {}, {"abcd"}},
        {"terminator in the last byte", "ab\0cd\0"s, {"ab", "cd"}, {"ab", "cd"}},
    };
    for (const ListCase& c : cases) {
        const std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(SplitMultiString(buffer.data(), buffer.size()), c.dropped) << c.what;
        EXPECT_EQ(SplitMultiString(buffer.data(), buffer.size(), UnterminatedName::Keep), c.kept)
            << c.what;
    }
    // A null buffer gives an empty list.
    EXPECT_TRUE(SplitMultiString(nullptr, 8).empty());
}

} // namespace
