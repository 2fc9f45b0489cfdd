// The rule every configured web address goes through before it is opened.
#pragma once

#include <string>

namespace kx {

// "http://" in front of a text that does not begin with "http".
std::string ApplyWebAddressRule(const std::string& text);

} // namespace kx
