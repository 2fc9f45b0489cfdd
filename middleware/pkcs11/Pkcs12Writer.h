// Writing a PKCS #12 file onto a PKCS #11 token: the private key, its public
// key and the certificate, all under one CKA_ID and labelled with the
// container's name.
#pragma once

#include "TkApi.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tkp11 {

// `id`: the CKA_ID to use (the container's, when it exists), empty for a new one.
TK_RV writePkcs12(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& container,
                  const std::vector<uint8_t>& id, const uint8_t* data, uint32_t length,
                  const char* password);

} // namespace tkp11
