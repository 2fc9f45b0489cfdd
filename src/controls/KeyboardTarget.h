// Which PIN field the on-screen keyboards type into, shared by every keyboard
// of the process: 1, 2, 3 the PIN page's old, new and confirmation fields, 7 the
// PIN prompt's field; any other value makes character keys and Backspace do
// nothing. User-interface thread only.
#pragma once

namespace kx {

enum KeyboardTargetValue : int {
    kTargetNone = 0,
    kTargetOldPin = 1,
    kTargetNewPin = 2,
    kTargetConfirmPin = 3,
    kTargetPrompt = 7,
};

// 0 at start.
inline int KeyboardTarget = kTargetNone;

} // namespace kx
