// Reading a PKCS #12 file chosen by the user into memory, whole, with the
// failures the import tells apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Larger files are refused before anything is read: a PKCS #12 file holds a key,
// its certificate and perhaps a chain, a few kilobytes; 1 MiB leaves room for
// hundreds of chain certificates.
constexpr size_t kPfxMaxBytes = 1u << 20;

enum class PfxFileStatus {
    Ok,
    OpenFailed, // missing, unreadable, or not a regular file
    SizeFailed,
    ReadFailed, // a failed or short read
    TooLarge,   // more than kPfxMaxBytes
};

// Fills `bytes` with the file's content; on failure `bytes` is left empty and
// `reason` (when given) says what went wrong, for the log.
PfxFileStatus ReadPfxFile(const std::string& path, std::vector<uint8_t>& bytes,
                          std::string* reason = nullptr);

} // namespace kx
