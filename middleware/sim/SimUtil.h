// Small helpers shared by the virtual token middleware and the tksim tool:
// bounded UTF-8 text copies, multi-string output, hex text, random nonces.
#ifndef TKSIM_SIMUTIL_H
#define TKSIM_SIMUTIL_H

#include "TkApi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tksim {

// Longest prefix of `text` of at most `maxBytes` bytes that does not split a
// UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t maxBytes);

// Copies `text` into a buffer of `capacity` bytes (NUL included), cut on a
// character boundary.
void copyText(char* out, size_t capacity, const std::string& text);

// Writes names as a multi-string (a NUL after each, one more at the end).
// `size` is capacity in, bytes written out; when the list does not fit nothing
// is written and `size` holds the need.
TK_RV writeMultiString(const std::vector<std::string>& names, char* out, uint32_t* size);

std::string toHex(const uint8_t* data, size_t length);
// Accepts upper- or lower-case digits; false on odd length or a non-hex digit.
bool fromHex(const std::string& text, std::vector<uint8_t>& out);

// Random lower-case hex text of 2*bytes digits.
std::string randomHex(size_t bytes);

// Parses "0x88000036", "2281701430" and the like; false when not a number.
bool parseNumber(const std::string& text, uint64_t& value);

// Overwrites a string that held a secret before it goes away.
void wipe(std::string& secret);

} // namespace tksim

#endif
