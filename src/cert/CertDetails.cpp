// Text limits of the certificate fields.
#include "cert/CertDetails.h"

namespace kx {

std::string FitCertText(const std::string& text, size_t limit) {
    size_t end = text.find('\0');
    if (end == std::string::npos)
        end = text.size();
    if (end > limit) {
        end = limit;
        // Step back over continuation bytes so the last character stays whole.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
    }
    return text.substr(0, end);
}

} // namespace kx
