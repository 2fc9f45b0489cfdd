// Hexadecimal text of raw bytes.
#include "token/HexText.h"

namespace kx {

int HexText(const uint8_t* bytes, size_t length, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        // The high nibble picks the first digit and the low nibble the second, so the byte 0xA7
        // becomes "A7".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return 0;
}

std::string HexText(const uint8_t* bytes, size_t length) {
    // Sized to exactly two characters per byte so the writing overload fills it completely.
    std::string text(2 * length, '\0');
    HexText(bytes, length, text.data());
    return text;
}

} // namespace kx
