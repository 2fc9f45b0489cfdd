// Hexadecimal text of raw bytes (hardware serials): two upper-case digits per byte,
// high nibble first, no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx {

// Writes 2 * length characters to out and no terminator (out must be zero-filled by
// the caller when it wants a C string). Returns 0.
int HexText(const uint8_t* bytes, size_t length, char* out);

std::string HexText(const uint8_t* bytes, size_t length);

} // namespace kx
