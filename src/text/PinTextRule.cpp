// The PIN text rule and its messages.
#include "text/PinTextRule.h"

#include "text/AsyncMessage.h"
#include "text/Settings.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

namespace kx {

namespace {

// Tests each byte against the ASCII digit and letter ranges only, so every byte of a multi-byte
// UTF-8 sequence (0x80 and up) fails.
bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Counts code points by skipping continuation bytes (10xxxxxx): "é" is two bytes in UTF-8 and
// counts as 1; malformed UTF-8 is counted by the same byte test.
size_t characterCount(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

} // namespace

PinTextVerdict EvaluatePinText(const std::string& pin, uint32_t minimum, uint32_t maximum) {
    const size_t length = characterCount(pin);
    // Length is checked before the characters, so a PIN that is too short and has a symbol is
    // reported as BadLength; with both limits 0 only the empty PIN passes this test.
    if (length < minimum || length > maximum)
        return PinTextVerdict::BadLength;
    for (unsigned char c : pin)
        if (!isAsciiAlnum(c))
            return PinTextVerdict::BadCharacter;
    return PinTextVerdict::Acceptable;
}

std::string PinTextMessage(PinTextVerdict verdict, uint32_t minimum, uint32_t maximum) {
    switch (verdict) {
    case PinTextVerdict::BadLength:
        return FormatNumbers(LookupText(textid::PinBadLength), {minimum, maximum});
    case PinTextVerdict::BadCharacter:
        return TruncateUtf8(LookupText(textid::PinBadCharacter));
    case PinTextVerdict::Acceptable:
        break;
    }
    return {};
}

bool CheckPinText(const std::string& pin, QObject* owner) {
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    // The limits are read from the settings on every call, so a changed store value applies at the
    // next check.
    PinLengthLimits(minimum, maximum);
    return CheckPinText(pin, owner, minimum, maximum);
}

bool CheckPinText(const std::string& pin, QObject* owner, uint32_t minimum, uint32_t maximum) {
    const PinTextVerdict verdict = EvaluatePinText(pin, minimum, maximum);
    if (verdict == PinTextVerdict::Acceptable)
        return true;
    // The message goes out through PostAsyncMessage rather than being shown here; false tells the
    // caller the PIN was refused.
    PostAsyncMessage(owner, PinTextMessage(verdict, minimum, maximum));
    return false;
}

} // namespace kx
