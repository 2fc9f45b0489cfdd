// Looks through the readable memory of the test process itself for a byte
// string, as a debugger attached to it would.
#pragma once

// Under the address sanitizer the process maps terabytes of shadow memory, and a
// scan of it would take hours: tests that scan skip themselves there.
#ifdef __SANITIZE_ADDRESS__
#define KX_SKIP_MEMORY_SCAN_UNDER_ASAN()                                                           \
    GTEST_SKIP() << "the address sanitizer's shadow memory makes a scan of the process take hours"
#else
#define KX_SKIP_MEMORY_SCAN_UNDER_ASAN()                                                           \
    do {                                                                                           \
    } while (false)
#endif

#include <cstddef>
#include <string>

namespace kxtest {

// A secret kept out of the program image and out of any heap string: its bytes
// sit XOR-masked in the test's data and are unmasked one at a time.
class MaskedSecret {
public:
    // `masked` is the secret with every byte XOR 0x5A.
    explicit MaskedSecret(std::string masked) : m_masked(std::move(masked)) {}
    std::size_t size() const { return m_masked.size(); }
    char at(std::size_t i) const { return static_cast<char>(m_masked[i] ^ 0x5A); }

private:
    std::string m_masked;
};

// Occurrences of `secret` in the process's readable mappings (from
// /proc/self/maps, read through /proc/self/mem), as UTF-8/Latin-1 bytes and as
// UTF-16 little-endian. The scanner's own needle and read buffers are skipped.
struct ScanResult {
    std::size_t narrow = 0;
    std::size_t wide = 0;
    std::size_t bytesScanned = 0;
};
ScanResult ScanOwnMemory(const MaskedSecret& secret);

} // namespace kxtest
