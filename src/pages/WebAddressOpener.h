// Opening a web address in the desktop's default browser, never through a
// shell: only http and https addresses are opened.
#pragma once

#include <string>

namespace kx {

// True when the browser was asked to open `address`; false (with a log line)
// for an empty address, one that is not http or https, or a desktop that could
// not open it.
bool OpenWebAddress(const std::string& address);

} // namespace kx
