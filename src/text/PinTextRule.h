// The rule a PIN typed by the user must meet before it goes to a token: a
// length within the configured limits, letters and digits of the C locale only.
#pragma once

#include <cstdint>
#include <string>

class QObject;

namespace kx {

enum class PinTextVerdict {
    Acceptable,
    BadLength,    // shown as 16507 with the minimum and the maximum
    BadCharacter, // shown as 16501
};

// The verdict alone, without any message. The length is counted in characters
// (UTF-8 code points), so that a PIN of non-ASCII characters is refused for
// its characters rather than for a byte count the user cannot see.
PinTextVerdict EvaluatePinText(const std::string& pin, uint32_t minimum, uint32_t maximum);

// The message text of a verdict (empty for Acceptable).
std::string PinTextMessage(PinTextVerdict verdict, uint32_t minimum, uint32_t maximum);

// The PIN text rule: length within the configured limits and letters and digits
// of the C locale only. A broken rule shows 16507 or 16501 through the
// asynchronous message box owned by `owner` and returns false.
bool CheckPinText(const std::string& pin, QObject* owner);
// The same rule with the limits given (see PinTextRule.h for the verdict alone).
bool CheckPinText(const std::string& pin, QObject* owner, uint32_t minimum, uint32_t maximum);

} // namespace kx
