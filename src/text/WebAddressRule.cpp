// The web-address rule.
#include "text/WebAddressRule.h"

namespace kx {

std::string ApplyWebAddressRule(const std::string& text) {
    // An empty address stays empty, so that "no address configured" is still
    // recognisable after the rule.
    if (text.empty() || text.rfind("http", 0) == 0)
        return text;
    return "http://" + text;
}

} // namespace kx
