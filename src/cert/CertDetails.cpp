// Text limits of the certificate fields.
#include "cert/CertDetails.h"

#include "text/TextLookup.h"

namespace kx {

std::string FitCertText(const std::string& text, size_t limit) {
    return TruncateUtf8(text.substr(0, text.find('\0')), limit);
}

} // namespace kx
