// Wiping of text that held a PIN before its memory goes back to the heap.
#pragma once

#include <string.h>

#include <string>

namespace kx {

// Zeroes the whole buffer of `secret` (its capacity, so an earlier longer text
// goes too) and empties it.
inline void WipeSecret(std::string& secret) {
    explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
}

// Replaces `secret` with `text` without leaving a copy of the old text behind:
// the old buffer is zeroed first, and room for the new text is taken before
// anything is copied, so a growth never frees an unwiped buffer.
inline void AssignSecret(std::string& secret, const char* text) {
    WipeSecret(secret);
    if (!text)
        return;
    const std::size_t length = strlen(text);
    if (length > secret.capacity()) {
        std::string fresh;
        fresh.reserve(length);
        secret.swap(fresh);
        explicit_bzero(fresh.data(), fresh.capacity());
    }
    secret.assign(text, length);
}

} // namespace kx
