// Insert-time certificate checks: the reminder counters every certificate pass
// resets, the expiry check of one certificate, and the reminder text the main
// window composes from the counters.
#pragma once

#include "token/TkApi.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kx {

struct FunctionTable;

// Written by the monitor thread, read by the user-interface thread once the
// posted message arrives.
struct ReminderCounters {
    std::atomic<int32_t> expiredCount{0};
    std::atomic<int32_t> expiringCount{0};
    std::atomic<int32_t> validCount{0};
    std::atomic<int32_t> expiringDays{0}; // of the last certificate counted as expiring
    void Reset();
};

ReminderCounters& GetReminderCounters();

struct LocalDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

// Today on the local clock.
LocalDate Today();

// Year, month and day of a "%d-%d-%d" date text; missing or non-numeric pieces
// give 0.
LocalDate SplitDateText(const std::string& text);

// Days left until `end` counting 365-day years and 30-day months; false when the
// certificate has expired (also for a negative count).
bool DaysLeft(const LocalDate& end, const LocalDate& today, int32_t& days);

// Counts a certificate ending on `end`: expired, expiring (fewer days left than
// the threshold) or valid.
void CountExpiry(ReminderCounters& counters, const LocalDate& end, const LocalDate& today,
                 uint32_t threshold);

// Reads (and so registers) the certificate of the kind in the container on the
// connection and counts it; a certificate that cannot be read or parsed is not
// counted.
void CheckCertificate(FunctionTable& table, TK_HANDLE connection, int32_t keyKind,
                      const std::string& containerName);

// The reminder text for the counters (texts 16012, 16010, 16009, 16013); empty
// when nothing expired or expires soon.
std::string ComposeReminder(int32_t expiredCount, int32_t expiringCount, int32_t validCount,
                            int32_t expiringDays);
std::string ComposeReminder();

// printf-style "%d" (and "%i") filled with the value, "%%" as "%"; any other
// conversion is copied as it is, so a table text can never read arguments that
// are not there. Cut to 259 bytes on a character boundary.
std::string FormatCountText(const std::string& format, int32_t value);

} // namespace kx
