// The ten texts the program shows and checks for one certificate: names from the
// subject and issuer and the validity dates as local "year-month-day" text.
#pragma once

#include <cstddef>
#include <string>

namespace kx {

// Every field holds at most this many bytes of UTF-8 (a 260-byte text buffer).
constexpr size_t kCertTextMax = 259;

struct CertDetails {
    std::string country;      // subject 2.5.4.6
    std::string orgUnit;      // subject 2.5.4.11
    std::string organization; // subject 2.5.4.10
    std::string subjectName;  // subject simple display name
    std::string locality;     // subject 2.5.4.7
    std::string province;     // subject 2.5.4.8
    std::string validFrom;    // start of validity, local date "%d-%d-%d"
    std::string validTo;      // end of validity, local date "%d-%d-%d"
    std::string issuerName;   // issuer simple display name
    std::string email;        // subject 1.2.840.113549.1.9.1
};

// Cuts UTF-8 text at its first NUL and to at most `limit` bytes without splitting
// a character.
std::string FitCertText(const std::string& text, size_t limit = kCertTextMax);

} // namespace kx
