// What the personal certificate store holds, for tests.
#pragma once

#include <cstddef>
#include <string>

namespace kxtest {

// The number of entries in the store at `path` (default: the store the program
// uses, from KX_CERTSTORE); 0 when it cannot be opened or read.
size_t CountStoreEntries(const std::string& path = std::string());

} // namespace kxtest
