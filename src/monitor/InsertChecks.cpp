// Insert-time certificate checks and the reminder text.
#include "monitor/InsertChecks.h"

#include "cert/CertDetails.h"
#include "cert/CertParser.h"
#include "cert/ContainerWalk.h"
#include "text/Settings.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace kx {

// CountExpiry only ever adds, so without this a pass would add to the previous totals.
void ReminderCounters::Reset() {
    expiredCount = 0;
    expiringCount = 0;
    validCount = 0;
    expiringDays = 0;
}

// Constructed on first call and shared by CheckCertificate and the no-argument ComposeReminder.
ReminderCounters& GetReminderCounters() {
    static ReminderCounters counters;
    return counters;
}

LocalDate Today() {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    return LocalDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

LocalDate SplitDateText(const std::string& text) {
    int pieces[3] = {0, 0, 0};
    size_t start = 0;
    // Up to three '-'-separated pieces; after the last piece start passes the end and the loop
    // stops, so missing pieces stay 0, e.g. "5-x" gives {5, 0, 0}.
    for (int i = 0; i < 3 && start <= text.size(); ++i) {
        size_t end = text.find('-', start);
        if (end == std::string::npos)
            end = text.size();
        // Each piece lives in a 128-byte field; atoi reads its leading digits.
        std::string piece = text.substr(start, std::min<size_t>(end - start, 127));
        long value = std::strtol(piece.c_str(), nullptr, 10);
        // Clamping to ±1000000 keeps DaysLeft in int range: a 2000000-year difference times 365 is
        // 730000000.
        pieces[i] = value > 1000000 ? 1000000 : (value < -1000000 ? -1000000 : int(value));
        start = end + 1;
    }
    return LocalDate{pieces[0], pieces[1], pieces[2]};
}

bool DaysLeft(const LocalDate& end, const LocalDate& today, int32_t& days) {
    // Years count 365 days and months 30; e.g. an end one year later in month 1 on day 1, against
    // today month 12 day 31, gives 365 - 330 - 30 = 5.
    if (end.year < today.year)
        return false;
    if (end.year == today.year) {
        if (end.month < today.month)
            return false;
        if (end.month == today.month) {
            if (end.day < today.day)
                return false;
            days = end.day - today.day;
        } else {
            days = (end.month - today.month) * 30 + (end.day - today.day);
        }
    } else {
        days =
            (end.year - today.year) * 365 + (end.month - today.month) * 30 + (end.day - today.day);
    }
    // Odd pieces, such as a month of 0, can make a later year come out negative; that is counted
    // as expired.
    return days >= 0;
}

void CountExpiry(ReminderCounters& counters, const LocalDate& end, const LocalDate& today,
                 uint32_t threshold) {
    int32_t days = 0;
    if (!DaysLeft(end, today, days)) {
        ++counters.expiredCount;
    } else if (static_cast<uint32_t>(days) < threshold) {
        ++counters.expiringCount;
        counters.expiringDays = days;
    } else {
        ++counters.validCount;
    }
}

void CheckCertificate(FunctionTable& table, TK_HANDLE connection, int32_t keyKind,
                      const std::string& containerName) {
    const uint32_t kind = static_cast<uint32_t>(keyKind);
    uint32_t length = 0;
    if (ReadContainerCert(table, connection, containerName, kind, nullptr, length) != 0)
        return;
    // A length no certificate can have is not read (nor allocated).
    if (length == 0 || length > kCertMaxLength)
        return;
    const uint32_t capacity = length;
    std::vector<uint8_t> buffer(capacity);
    // The second call fills the buffer; a length that grew past it means the data did not fit, so
    // nothing is parsed.
    ReadContainerCert(table, connection, containerName, kind, buffer.data(), length);
    if (length > capacity)
        return;
    CertRecord record;
    if (MakeCertRecord(keyKind, containerName, buffer.data(), length, record) != 0)
        return;
    uint32_t threshold = 0;
    ReminderDays(threshold);
    CountExpiry(GetReminderCounters(), SplitDateText(record.details.validTo), Today(), threshold);
}

std::string FormatCountText(const std::string& format, int32_t value) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // A lone trailing '%' and other conversions such as "%s" are copied as text; e.g. "%d
        // left, 100%%" with 3 gives "3 left, 100%".
        if (format[i] == '%' && i + 1 < format.size()) {
            char next = format[i + 1];
            if (next == 'd' || next == 'i') {
                out += std::to_string(value);
                ++i;
                continue;
            }
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return FitCertText(out);
}

std::string ComposeReminder(int32_t expiredCount, int32_t expiringCount, int32_t validCount,
                            int32_t expiringDays) {
    std::string text;
    // The total and expired lines appear only when something expired or expires soon; e.g. 1
    // expired, 2 expiring, 3 valid gives total 6, expired 1, expiring 2.
    if (expiredCount != 0 || expiringCount != 0) {
        text += FormatCountText(LoadText(textid::ReminderTotal),
                                expiringCount + validCount + expiredCount);
        text += "\r\n";
        if (expiredCount != 0) {
            text += "    " + FormatCountText(LoadText(textid::ReminderExpired), expiredCount);
            text += "\r\n";
        }
    }
    // Exactly one expiring certificate shows its days left, two or more show the count; this last
    // line gets no trailing CRLF.
    if (expiringCount == 1)
        text += "    " + FormatCountText(LoadText(textid::ReminderExpiringDays), expiringDays);
    else if (expiringCount >= 2)
        text += "    " + FormatCountText(LoadText(textid::ReminderExpiring), expiringCount);
    return text;
}

std::string ComposeReminder() {
    ReminderCounters& counters = GetReminderCounters();
    return ComposeReminder(counters.expiredCount, counters.expiringCount, counters.validCount,
                           counters.expiringDays);
}

} // namespace kx
