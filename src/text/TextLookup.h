// Texts and build-time values of the manager: the string tables (English 1033,
// Korean 1042, Chinese simplified 2052) compiled into the program, the text and
// number lookups through the configuration store, the one text cutter and the
// formatter of table texts. All texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace kx {

enum LanguageId : uint16_t {
    LangEnglish = 1033,
    LangKorean = 1042,
    LangChinese = 2052,
};

// The user-interface language every lookup uses (process-wide; 1033 until set).
void SetUiLanguage(uint16_t language);
uint16_t UiLanguage();

// The string-table entry for the current (or the given) language; empty when the
// table has no such id.
std::string LoadText(uint32_t id);
std::string LoadText(uint32_t id, uint16_t language);

// Text lookup: LoadText(id), then the configuration store with that text as the
// default for `key` (10000000 + id for the override key of a text).
std::string LookupText(uint32_t id, uint32_t key);
inline std::string LookupText(uint32_t id) {
    return LookupText(id, 10000000u + id);
}
// Number lookup: LoadText(id) read as an unsigned decimal up to the first
// non-digit (empty gives 0), then the store with that number as the default.
uint32_t LookupNumber(uint32_t id, uint32_t key);

// The value of the leading decimal digits of `text` (leading blanks skipped,
// then an optional '+'); 0 when there are none, UINT32_MAX when too large.
uint32_t LeadingDecimal(const std::string& text);

// Messages are built into 260-byte buffers: at most 259 bytes, cut on a
// character boundary. A text that fits comes back unchanged; a cut one never ends
// inside a UTF-8 sequence. The one cutter for every text limit of the program.
constexpr std::size_t MessageLimit = 259;
std::string TruncateUtf8(const std::string& text, std::size_t maxBytes = MessageLimit);

// printf-style formatting of a table text with integer arguments only: %d, %i,
// %u, %x, %X, %o, %c with their flags, width and precision, and %%. Any other
// conversion (a %s, or one without an argument left) stays as written instead
// of reading an argument that is not there. The result is cut to MessageLimit.
std::string FormatNumbers(const std::string& format, std::initializer_list<long long> numbers);

} // namespace kx
