// Text and number lookups, the text cutter and the table-text formatter.
#include "text/TextLookup.h"

#include "text/ConfigStore.h"
#include "text/StringTable.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

namespace kx {

namespace {

// Relaxed ordering: the language is a lone value with no other data published alongside it.
std::atomic<uint16_t> uiLanguage{LangEnglish};

ConfigStore& store() {
    return ConfigStore::instance();
}

// '0' counts as a flag here, so leading zeros are taken as flags before any width digits are read.
bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '0' || c == '#';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

void SetUiLanguage(uint16_t language) {
    uiLanguage.store(language, std::memory_order_relaxed);
}

uint16_t UiLanguage() {
    return uiLanguage.load(std::memory_order_relaxed);
}

std::string LoadText(uint32_t id) {
    return LoadText(id, UiLanguage());
}

std::string LoadText(uint32_t id, uint16_t language) {
    // Ids above 0xFFFF never reach a table, matching readTable, which keeps only ids up to 0xFFFF.
    if (id > 0xFFFF)
        return {};
    return StringTable::find(id, language).value_or(std::string());
}

std::string LookupText(uint32_t id, uint32_t key) {
    // The table text is found first and handed to the store as the default for `key`.
    return store().lookupText(key, LoadText(id));
}

uint32_t LookupNumber(uint32_t id, uint32_t key) {
    // The store works in int32_t, so a negative stored value comes back as a large unsigned one:
    // -1 gives 4294967295.
    const uint32_t fallback = LeadingDecimal(LoadText(id));
    // The store speaks 32-bit integers; the number travels through it as such.
    return static_cast<uint32_t>(store().lookupInteger(key, static_cast<int32_t>(fallback)));
}

uint32_t LeadingDecimal(const std::string& text) {
    size_t i = 0;
    // Skips space and '\t' to '\r'; no '-' is accepted, so "-5" gives 0.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    uint64_t value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after every digit, so the 64-bit value never overflows and the result saturates:
        // "4294967296" gives 4294967295.
        if (value > std::numeric_limits<uint32_t>::max())
            return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

std::string TruncateUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    // Only the bytes that are kept decide: a last sequence whose lead byte asks for
    // more bytes than are left goes whole, so no character is cut in half.
    size_t start = end;
    // Walks back over the continuation bytes just before the cut to the lead byte of the last kept
    // sequence.
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start > 0) {
        const auto lead = static_cast<unsigned char>(text[start - 1]);
        size_t need = 1;
        if ((lead & 0xE0) == 0xC0)
            need = 2;
        else if ((lead & 0xF0) == 0xE0)
            need = 3;
        else if ((lead & 0xF8) == 0xF0)
            need = 4;
        // With maxBytes 5 and "abcd" followed by a 3-byte character, the lead byte is at 4, 5 - 4
        // = 1 < 3, so end becomes 4 and "abcd" is kept; with maxBytes 7 the whole character fits
        // and all 7 bytes stay.
        if (end - (start - 1) < need)
            end = start - 1;
    }
    return text.substr(0, end);
}

std::string FormatNumbers(const std::string& format, std::initializer_list<long long> numbers) {
    std::string out;
    auto next = numbers.begin();
    size_t i = 0;
    // Stops once the output passes MessageLimit; the final TruncateUtf8 cuts whatever ran over.
    while (i < format.size() && out.size() <= MessageLimit) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        // "%%" yields one '%' and uses no argument.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        size_t j = i + 1;
        std::string spec = "%";
        while (j < format.size() && isFlag(format[j]))
            spec += format[j++];
        size_t width = 0;
        while (j < format.size() && isDigit(format[j])) {
            // Capped at 100000 while parsing so the running product cannot overflow; anything
            // above MessageLimit is then rejected below.
            width = std::min<size_t>(width * 10 + static_cast<size_t>(format[j] - '0'), 100000);
            spec += format[j++];
        }
        size_t precision = 0;
        if (j < format.size() && format[j] == '.') {
            spec += format[j++];
            while (j < format.size() && isDigit(format[j])) {
                precision =
                    std::min<size_t>(precision * 10 + static_cast<size_t>(format[j] - '0'), 100000);
                spec += format[j++];
            }
        }
        // Length modifiers are dropped and replaced by "ll" below, so "%hd" or "%lu" reads the
        // long long argument correctly.
        while (j < format.size() && (format[j] == 'h' || format[j] == 'l' || format[j] == 'L' ||
                                     format[j] == 'z' || format[j] == 'j' || format[j] == 't'))
            ++j;
        const char conversion = j < format.size() ? format[j] : '\0';
        const bool integral = conversion == 'd' || conversion == 'i' || conversion == 'u' ||
                              conversion == 'x' || conversion == 'X' || conversion == 'o' ||
                              conversion == 'c';
        // A rejected spec uses no number: "%s of %d" with {5} gives "%s of 5". A lone '%' at the
        // end of the format is copied as it is.
        if (!integral || next == numbers.end() || width > MessageLimit ||
            precision > MessageLimit) {
            // Not a conversion this formatter can feed: keep it as text.
            out.append(format, i, j < format.size() ? j + 1 - i : j - i);
            i = j + 1;
            continue;
        }
        const long long number = *next++;
        // Width and precision are each at most MessageLimit, so any accepted spec's output, with
        // sign and prefix, fits in the buffer.
        char piece[2 * MessageLimit + 32];
        if (conversion == 'c') {
            spec += 'c';
            // %c takes an int, so the number is narrowed to int.
            std::snprintf(piece, sizeof piece, spec.c_str(), static_cast<int>(number));
        } else {
            spec += "ll";
            spec += conversion;
            std::snprintf(piece, sizeof piece, spec.c_str(), number);
        }
        out += piece;
        i = j + 1;
    }
    // The output can run past MessageLimit by up to one piece; it is cut here on a character
    // boundary.
    return TruncateUtf8(out);
}

} // namespace kx
