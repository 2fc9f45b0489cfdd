// Small helpers of the PKCS #11 middleware.
#include "P11Util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tkp11 {

// Output longer than the 1024-byte buffer is cut by vsnprintf. Only back-to-back repeats are
// dropped, across all threads: the sequence A, B, A logs all three lines.
void logLine(const char* format, ...) {
    static std::mutex mutex;
    static std::string previous;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Formatting happens before the lock; the lock covers both the comparison with the previous
    // line and the print, so lines from two threads do not interleave.
    std::lock_guard<std::mutex> lock(mutex);
    if (previous == line)
        return;
    previous = line;
    std::fprintf(stderr, "tkmw_p11: %s\n", line);
}

std::string rvName(CK_RV rv) {
    switch (rv) {
#define NAME(x)                                                                                    \
    case x:                                                                                        \
        return #x;
        // NAME stringizes its argument, so each listed status returns its own identifier as text.
        NAME(CKR_OK)
        NAME(CKR_HOST_MEMORY)
        NAME(CKR_SLOT_ID_INVALID)
        NAME(CKR_GENERAL_ERROR)
        NAME(CKR_FUNCTION_FAILED)
        NAME(CKR_ARGUMENTS_BAD)
        NAME(CKR_NO_EVENT)
        NAME(CKR_CANT_LOCK)
        NAME(CKR_ATTRIBUTE_TYPE_INVALID)
        NAME(CKR_ATTRIBUTE_VALUE_INVALID)
        NAME(CKR_DEVICE_ERROR)
        NAME(CKR_DEVICE_MEMORY)
        NAME(CKR_DEVICE_REMOVED)
        NAME(CKR_FUNCTION_NOT_SUPPORTED)
        NAME(CKR_KEY_TYPE_INCONSISTENT)
        NAME(CKR_OBJECT_HANDLE_INVALID)
        NAME(CKR_PIN_INCORRECT)
        NAME(CKR_PIN_INVALID)
        NAME(CKR_PIN_LEN_RANGE)
        NAME(CKR_PIN_LOCKED)
        NAME(CKR_SESSION_CLOSED)
        NAME(CKR_SESSION_HANDLE_INVALID)
        NAME(CKR_SESSION_READ_ONLY)
        NAME(CKR_TEMPLATE_INCOMPLETE)
        NAME(CKR_TEMPLATE_INCONSISTENT)
        NAME(CKR_TOKEN_NOT_PRESENT)
        NAME(CKR_TOKEN_NOT_RECOGNIZED)
        NAME(CKR_TOKEN_WRITE_PROTECTED)
        NAME(CKR_USER_ALREADY_LOGGED_IN)
        NAME(CKR_USER_NOT_LOGGED_IN)
        NAME(CKR_USER_PIN_NOT_INITIALIZED)
        NAME(CKR_BUFFER_TOO_SMALL)
        NAME(CKR_CRYPTOKI_NOT_INITIALIZED)
        NAME(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef NAME
    default: {
        char text[32];
        // An unlisted status prints as eight uppercase hex digits, for example 0x1B as
        // "0x0000001B".
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rv));
        return text;
    }
    }
}

// All statuses meaning the slot, session or token is gone collapse to TK_ERR_NO_TOKEN; any status
// not listed, CKR_BUFFER_TOO_SMALL included, becomes TK_ERR_GENERAL.
TK_RV mapRv(CK_RV rv) {
    switch (rv) {
    case CKR_OK:
        return TK_OK;
    case CKR_PIN_INCORRECT:
        return TK_ERR_PIN_INCORRECT;
    case CKR_PIN_LOCKED:
        return TK_ERR_PIN_LOCKED;
    case CKR_USER_NOT_LOGGED_IN:
        return TK_ERR_NEED_USER_PIN;
    case CKR_ARGUMENTS_BAD:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        return TK_ERR_INVALID_ARG;
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SLOT_ID_INVALID:
        return TK_ERR_NO_TOKEN;
    default:
        return TK_ERR_GENERAL;
    }
}

// A lead byte outside the valid ranges (0x80–0xC1 or 0xF5–0xFF) becomes one '?' and scanning
// resumes at the next byte, so a stray continuation byte costs exactly one '?'.
std::string validUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t need = 0;
        if (c < 0x80)
            need = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            need = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            need = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            need = 3;
        else {
            out += '?';
            ++i;
            continue;
        }
        // The last byte of the sequence must lie inside the string: a lone "\xC3" at the end has
        // i=0, need=1, and 1 < 1 fails, giving '?'.
        bool ok = i + need < bytes.size();
        for (size_t k = 1; ok && k <= need; ++k)
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        // Overlong three-byte forms, surrogates and code points past U+10FFFF.
        if (ok && need == 2) {
            const unsigned char d = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        } else if (ok && need == 3) {
            const unsigned char d = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        // NUL is the only byte below 0x80 that is dropped rather than copied.
        if (c == 0) {
            ++i; // no NUL inside a name
            continue;
        }
        out.append(bytes, i, need + 1);
        i += need + 1;
    }
    return out;
}

// Only trailing blanks and NULs are cut, leading blanks stay; a field that is entirely blank gives
// "".
std::string fieldText(const unsigned char* field, size_t width) {
    size_t length = width;
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0'))
        --length;
    return validUtf8(std::string(reinterpret_cast<const char*>(field), length));
}

// Two uppercase digits per byte with no separators: {0x0A, 0xFF} gives "0AFF".
std::string hexText(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The byte count includes every name, its NUL and the closing NUL: {"A", "BC"} becomes "A\0BC\0\0"
// with size 6, and an empty list needs a single NUL. A null buffer is an argument error here, not
// a size query.
TK_RV putMultiString(const std::vector<std::string>& names, char* buffer, uint32_t* size,
                     uint32_t* count) {
    if (buffer == nullptr || size == nullptr || count == nullptr)
        return TK_ERR_INVALID_ARG;
    size_t need = 1;
    for (const std::string& n : names)
        need += n.size() + 1;
    // When the buffer is too small, *size reports the need and *count is left as it was.
    if (need > *size) {
        *size = static_cast<uint32_t>(need);
        return TK_ERR_BUFFER_TOO_SMALL;
    }
    size_t at = 0;
    for (const std::string& n : names) {
        std::memcpy(buffer + at, n.c_str(), n.size() + 1);
        at += n.size() + 1;
    }
    buffer[at] = '\0';
    *size = static_cast<uint32_t>(need);
    *count = static_cast<uint32_t>(names.size());
    return TK_OK;
}

// A null `length` is the only argument error; a null buffer turns the call into a query that
// reports the length and succeeds.
TK_RV putBytes(const std::vector<uint8_t>& bytes, uint8_t* buffer, uint32_t* length) {
    if (length == nullptr)
        return TK_ERR_INVALID_ARG;
    const uint32_t need = static_cast<uint32_t>(bytes.size());
    if (buffer == nullptr) {
        *length = need;
        return TK_OK;
    }
    if (*length < need) {
        *length = need;
        return TK_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *length = need;
    return TK_OK;
}

} // namespace tkp11
