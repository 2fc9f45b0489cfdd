// Small helpers of the PKCS #11 middleware: logging, text taken out of
// fixed-width PKCS #11 fields, and the translation of module statuses.
#pragma once

#include "TkApi.h"

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tkp11 {

// One line on standard error, prefixed with the library's name. A line equal
// to the previous one is dropped, so a poll that keeps failing logs once.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Name of a module status (CKR_*), or its hex value.
std::string rvName(CK_RV rv);

// Maps a module status onto the contract's statuses.
TK_RV mapRv(CK_RV rv);

// A space-padded PKCS #11 text field as UTF-8 text: trailing blanks and NULs
// cut, bytes that are no valid UTF-8 replaced by '?'.
std::string fieldText(const unsigned char* field, size_t width);
std::string validUtf8(const std::string& bytes);

std::string hexText(const uint8_t* bytes, size_t length);

// Copies a multi-string (names each followed by NUL, an empty name last) into
// a caller buffer with the contract's size rules.
TK_RV putMultiString(const std::vector<std::string>& names, char* buffer, uint32_t* size,
                     uint32_t* count);
// Copies bytes with the length-query rule (null buffer: length only).
TK_RV putBytes(const std::vector<uint8_t>& bytes, uint8_t* buffer, uint32_t* length);

} // namespace tkp11
