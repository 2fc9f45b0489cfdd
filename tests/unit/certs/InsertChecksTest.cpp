// Expiry classification of the insert-time check and the reminder text.
#include "monitor/InsertChecks.h"
#include "text/TextLookup.h"

#include <gtest/gtest.h>

using kx::LocalDate;

// Days left are year difference × 365 + month difference × 30 + day difference. For 2024-12-31 to
// 2025-1-1 that is 365 − 330 − 30 = 5. For 2024-3-15 to 2024-4-10 it is 30 − 5 = 25. A negative
// result means expired, and 0 still counts as valid.
TEST(InsertChecks, ExpiryCountsYearsOf365AndMonthsOf30Days) {
    struct Case {
        LocalDate today;
        LocalDate end;
        bool valid;
        int32_t days;
    };
    const std::vector<Case> cases = {
        {{2024, 3, 15}, {2024, 3, 15}, true, 0},
        {{2024, 3, 15}, {2024, 4, 10}, true, 25},
        {{2024, 12, 31}, {2025, 1, 1}, true, 5},
        {{2024, 3, 15}, {2024, 3, 14}, false, 0},
        {{2024, 3, 15}, {2023, 12, 31}, false, 0},
        {{2024, 3, 15}, {2024, 2, 28}, false, 0},
        {{2024, 3, 31}, {2024, 4, 1}, true, 0}, // 30 - 30
        {{2024, 1, 31}, {2024, 2, 1}, true, 0},
        {{2024, 12, 31}, {2025, 0, 0}, false, 0}, // 365 - 360 - 31 < 0: expired
        {{2024, 3, 15}, {0, 0, 0}, false, 0},     // an empty date text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.end.year) + "-" + std::to_string(c.end.month) + "-" +
                     std::to_string(c.end.day));
        // Preset to -99 so a result left unwritten would show. The days are checked only when the
        // date counts as valid.
        int32_t days = -99;
        EXPECT_EQ(kx::DaysLeft(c.end, c.today, days), c.valid);
        if (c.valid) {
            EXPECT_EQ(days, c.days);
        }
    }
}

// Fewer days left than the threshold count as expiring, that many or more count as valid, and a
// past date counts as expired. With threshold 0 nothing can be below it, so 0 days is valid.
TEST(InsertChecks, CountsAgainstTheThreshold) {
    kx::ReminderCounters counters;
    const LocalDate today{2024, 3, 15};
    kx::CountExpiry(counters, {2024, 3, 15}, today, 30); // 0 days: expiring
    kx::CountExpiry(counters, {2024, 4, 10}, today, 30); // 25 days: expiring
    kx::CountExpiry(counters, {2024, 4, 20}, today, 30); // 35 days: valid
    kx::CountExpiry(counters, {2024, 4, 15}, today, 30); // 30 days, not below: valid
    kx::CountExpiry(counters, {2024, 3, 1}, today, 30);  // expired
    kx::CountExpiry(counters, {2024, 3, 15}, today, 0);  // threshold 0: valid
    EXPECT_EQ(counters.expiringCount, 2);
    EXPECT_EQ(counters.expiringDays, 25); // of the last expiring one
    EXPECT_EQ(counters.validCount, 3);
    EXPECT_EQ(counters.expiredCount, 1);
    counters.Reset();
    EXPECT_EQ(counters.expiringCount + counters.validCount + counters.expiredCount +
                  counters.expiringDays,
              0);
}

// The text splits on '-' into year, month and day. A part that is not a number gives 0, missing
// parts give 0, and parts past the third are ignored.
TEST(InsertChecks, SplitsDateTexts) {
    struct Case {
        const char* text;
        int year, month, day;
    };
    const std::vector<Case> cases = {
        {"2030-3-15", 2030, 3, 15}, {"2010-12-1-9", 2010, 12, 1}, {"", 0, 0, 0},
        {"2024-x-7", 2024, 0, 7},   {"2024", 2024, 0, 0},
    };
    for (const Case& c : cases) {
        LocalDate d = kx::SplitDateText(c.text);
        EXPECT_EQ(d.year, c.year) << c.text;
        EXPECT_EQ(d.month, c.month) << c.text;
        EXPECT_EQ(d.day, c.day) << c.text;
    }
}

// The English expiring text takes the day count, 5 here. With two or more expiring only the line
// prefix appears, while the Chinese text counts them and opens with the total, 0 + 2 + 1 = 3.
TEST(InsertChecks, ReminderText) {
    kx::SetUiLanguage(kx::LangEnglish);
    const std::string expiring = "Your cert will overdue after 5 days,  Please renew";
    const std::string expired = "You have cert overdued, please refresh!";
    struct Case {
        const char* what;
        int32_t expired, expiring, valid, days;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"one expiring, nothing else", 0, 1, 0, 5, "\r\n    " + expiring},
        {"nothing to remind", 0, 0, 4, 0, ""},
        {"two expiring (English has no several-expiring text)", 0, 2, 0, 5, "\r\n    "},
        {"expired and expiring", 2, 1, 1, 5, "\r\n    " + expired + "\r\n    " + expiring},
        {"expired only", 1, 0, 0, 0, "\r\n    " + expired + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kx::ComposeReminder(c.expired, c.expiring, c.valid, c.days), c.text);
    }
    kx::SetUiLanguage(kx::LangChinese);
    EXPECT_EQ(kx::ComposeReminder(0, 2, 1, 5),
              "您共有3个证书，其中：\r\n    有2个证书即将过期，请及时更新");
    // The language is set back to English so later tests see the default they assume.
    kx::SetUiLanguage(kx::LangEnglish);
}

// Only %d and %i are replaced by the number and %% becomes %. Other conversions and a trailing %
// stay literal, so the format cannot read arguments that were never passed. The result is cut to
// 259 characters.
TEST(InsertChecks, CountTextFormatsOnlyNumbers) {
    struct Case {
        const char* format;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"after %d days", "after 7 days"}, {"%d of %i", "7 of 7"},
        {"100%% sure", "100% sure"},       {"a %s and %n stay", "a %s and %n stay"},
        {"trailing %", "trailing %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kx::FormatCountText(c.format, 7), c.expected);
    EXPECT_EQ(kx::FormatCountText(std::string(300, 'x') + "%d", 1).size(), 259u);
}
