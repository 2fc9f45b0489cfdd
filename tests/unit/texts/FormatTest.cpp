// Formatting of table texts with numbers, and the message length limit.
#include "text/TextLookup.h"

#include <gtest/gtest.h>

namespace {

struct FormatCase {
    const char* format;
    std::initializer_list<long long> numbers;
    const char* expected;
};

TEST(Format, Numbers) {
    const FormatCase cases[] = {
        {"Len of User pin must between %d-%d", {2, 16}, "Len of User pin must between 2-16"},
        {"retry number is:%d", {3}, "retry number is:3"},
        {"%d%%", {50}, "50%"},
        {"[%3d|%-3d|%03d]", {7, 7, 7}, "[  7|7  |007]"},
        {"%u %x %X %o %i", {10, 255, 255, 8, -4}, "10 ff FF 10 -4"},
        {"%ld and %lld", {1, 2}, "1 and 2"},
        {"%c", {65}, "A"},
        {"no conversions", {1, 2}, "no conversions"},
        {"more %d than %d", {1}, "more 1 than %d"},
        {"a %s stays", {1}, "a %s stays"},
        {"%n never writes", {1}, "%n never writes"},
        {"%*d no star", {1, 2}, "%*d no star"},
        {"trailing %", {1}, "trailing %"},
        {"", {1}, ""},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(kx::FormatNumbers(c.format, c.numbers), c.expected) << c.format;
}

TEST(Format, MessagesStayWithinTheLimitOnACharacterBoundary) {
    std::string longText;
    for (int i = 0; i < 200; ++i)
        longText += "证"; // 3 bytes each
    const std::string cut = kx::FormatNumbers(longText + "%d", {1});
    EXPECT_LE(cut.size(), kx::MessageLimit);
    EXPECT_EQ(cut.size() % 3, 0u);
    EXPECT_EQ(cut, longText.substr(0, cut.size()));

    EXPECT_EQ(kx::TruncateUtf8("abc", 2), "ab");
    EXPECT_EQ(kx::TruncateUtf8("a\xC3\xA9", 2), "a");
    EXPECT_EQ(kx::TruncateUtf8("a\xC3\xA9", 3), "a\xC3\xA9");
    EXPECT_EQ(kx::TruncateUtf8("", 0), "");
    // A lead byte at the cut whose continuation never came is not kept either.
    EXPECT_EQ(kx::TruncateUtf8("ab\xC3!", 3), "ab");
    EXPECT_EQ(kx::FormatNumbers("ab%0259d", {1}).size(), 0u + kx::MessageLimit);
    // A width beyond any message is no conversion at all.
    EXPECT_EQ(kx::FormatNumbers("%0999999999d", {1}), "%0999999999d");
}

} // namespace
