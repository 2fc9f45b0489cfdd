// Reading what the middleware wrote into fixed buffers: a NUL-terminated text and
// a multi-string of names. A middleware may fill a buffer to the last byte or
// leave a name unterminated; the readers never look past the capacity they are
// given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kx {

// The text in a buffer of `capacity` bytes: up to the first NUL and at most
// capacity - 1 bytes. A text that reaches capacity - 1 bytes may have been cut by
// the middleware, so it never ends inside a UTF-8 sequence.
std::string BufferText(const char* buffer, size_t capacity);

// What becomes of a last name that runs to the end of the buffer without a NUL.
enum class UnterminatedName {
    Drop, // it may be incomplete: leave it out
    Keep, // keep the bytes that fit
};

// The names of a multi-string held in `capacity` bytes, in order, up to the first
// empty name.
std::vector<std::string> SplitMultiString(const char* buffer, size_t capacity,
                                          UnterminatedName last = UnterminatedName::Drop);

} // namespace kx
