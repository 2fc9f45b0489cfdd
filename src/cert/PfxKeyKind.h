// The key kind a PKCS #12 file's key would take on a token: read from the private
// key's key-usage attribute, for the key that belongs to the file's certificate.
#pragma once

#include "text/SecretText.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx {

// Loads OpenSSL's default and legacy providers once for the process, so that files
// protected with older algorithms (RC2, 3DES) open as well as current ones. False
// when the legacy provider is missing (current files still open).
bool LoadPkcs12Providers();

// Key kind of a key-usage attribute's bit string: 2 (signature) when only digital
// signature is set (first byte 0x80, nothing after it), else 1 (exchange).
int32_t KeyKindFromUsageBits(const uint8_t* bits, size_t length);

// Opens the PKCS #12 bytes with the password (an empty password is tried as an
// empty text, then as none) and walks its certificates in order, skipping
// self-signed ones; the first whose public key matches one of the file's private
// keys decides: the kind of that key (2 signature, 1 exchange; a key without
// key-usage attribute is an exchange key). 0 when the bytes are not PKCS #12, the
// password does not open them, or no certificate matches a key; `reason` (when
// given) then says which, for the log.
int32_t GetPfxKeyKind(const uint8_t* bytes, size_t length, const SecretText& password,
                      std::string* reason = nullptr);

} // namespace kx
