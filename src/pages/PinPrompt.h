// The question for the user PIN that token writes ask when the token answers
// TK_ERR_NEED_USER_PIN, and its hook for tests.
#pragma once

#include "token/TkApi.h"

#include <cstdint>
#include <functional>

class QWidget;

namespace kx {

// Asks for the user PIN of `device` and verifies it on the token. True when the
// token accepted a PIN; false when the user cancelled or the PIN was refused (the
// refusal is shown with text `wrongPinTextId`, override key `wrongPinKey`, owned
// by `owner`).
bool PromptVerifyUserPin(TK_HANDLE device, uint32_t wrongPinTextId, uint32_t wrongPinKey,
                         QWidget* owner);

// While set, PromptVerifyUserPin answers with `answer(device)` instead of asking;
// an empty function removes the hook. Tests use it to verify a PIN themselves.
void SetPinPromptAnswerForTests(std::function<bool(TK_HANDLE)> answer);

} // namespace kx
