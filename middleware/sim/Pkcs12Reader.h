// Reads a PKCS #12 file for the token: the private key, the certificate that
// belongs to it, and the key kind its PKCS #8 attributes ask for.
#ifndef TKSIM_PKCS12READER_H
#define TKSIM_PKCS12READER_H

#include "TkApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tksim {

struct Pkcs12Content {
    uint32_t keyKind = TK_KEY_EXCHANGE;
    std::vector<uint8_t> certificate; // DER
    std::vector<uint8_t> privateKey;  // DER, PKCS #8
};

class Pkcs12Reader {
public:
    // TK_ERR_PKCS12_DATA for bytes that are not a usable PKCS #12 file (no
    // key, or no certificate for it), TK_ERR_PKCS12_PASSWORD for a wrong one.
    static TK_RV read(const uint8_t* data, size_t length, const char* password, Pkcs12Content& out);

    // 2 when the key-usage attribute holds only digital signature, else 1.
    static uint32_t keyKindFromUsage(const uint8_t* bits, size_t length);
};

} // namespace tksim

#endif
