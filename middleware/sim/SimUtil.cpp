// Helpers shared by the virtual token middleware and tksim.
#include "SimUtil.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tksim {

// Index maxBytes is valid here because the text is longer than maxBytes. For example, "aé" is 61
// C3 A9; with maxBytes 2, text[2] is the continuation byte A9, so end drops to 1 and the result is
// "a". A run made only of continuation bytes cuts down to an empty string.
std::string cutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    // Step back over continuation bytes so that the cut lands on a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Writes at most capacity-1 text bytes plus the NUL. A null buffer or a capacity of zero writes
// nothing.
void copyText(char* out, size_t capacity, const std::string& text) {
    if (out == nullptr || capacity == 0)
        return;
    std::string cut = cutUtf8(text, capacity - 1);
    std::memcpy(out, cut.data(), cut.size());
    out[cut.size()] = '\0';
}

// The need is 1 plus, for each name, its length plus 1. For example, {"A","BC"} needs 6 bytes,
// "A\0BC\0\0", and an empty list needs 1 byte, a single NUL. When the need exceeds the capacity,
// only the size is written back.
TK_RV writeMultiString(const std::vector<std::string>& names, char* out, uint32_t* size) {
    size_t need = 1;
    for (const std::string& name : names)
        need += name.size() + 1;
    if (need > *size) {
        *size = static_cast<uint32_t>(need);
        return TK_ERR_BUFFER_TOO_SMALL;
    }
    char* p = out;
    for (const std::string& name : names) {
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '\0';
    }
    *p = '\0';
    *size = static_cast<uint32_t>(need);
    return TK_OK;
}

// The digits are upper case; randomHex lowers them afterwards.
std::string toHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes are collected aside, so out stays untouched on failure. An empty text succeeds with an
// empty result.
bool fromHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0)
        return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    out = std::move(bytes);
    return true;
}

// The result has two digits per byte, so 6 bytes give 12 digits. If RAND_bytes fails, the bytes
// come from std::rand instead.
std::string randomHex(size_t bytes) {
    std::vector<uint8_t> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // A nonce only has to differ between plug-ins; fall back to the clock.
        for (size_t i = 0; i < bytes; ++i)
            raw[i] = static_cast<uint8_t>(std::rand());
    }
    std::string text = toHex(raw.data(), raw.size());
    for (char& c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A leading sign or space is refused up front because strtoull would accept it. Without a "0x"
// prefix the base is 10, so "010" gives 10. A bare "0x" is read as decimal and fails at the 'x',
// and an overflow sets errno and fails.
bool parseNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // Decimal unless marked as hex: a leading zero must not turn into octal.
    unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() + (hex ? 2 : 0) || *end != '\0')
        return false;
    value = v;
    return true;
}

// OPENSSL_cleanse overwrites the bytes the string holds before clear() empties it.
void wipe(std::string& secret) {
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace tksim
