// Registration of token certificates in the personal store with key-provider
// information naming their token container, and their withdrawal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx {

class DecodedCert;

// The provider every registration names, whatever the language.
inline constexpr const char* kRegistrationProviderName =
    "Corvan Cryptographic Service Provider 00001";

// Provider type of every registration (PROV_RSA_FULL); withdrawal only touches it.
constexpr uint32_t kRegistrationProviderType = 1;
// Provider names are kept to 255 bytes (a 256-byte copy), cut on a character.
constexpr size_t kProviderNameMax = 255;

// Registers one encoded certificate under the container and provider. 0 on
// success, 87 for a null certificate, a null or empty container or provider name
// or a length outside 1..8192, 0x88000008 for every other failure (nothing is
// stored then). An equal certificate already stored for the same container is
// replaced; for another container a further entry is added. `uri`, when given
// and not empty, is the certificate's PKCS #11 URI on its token.
uint32_t AddCertificateToStore(const uint8_t* cert, uint32_t length, const char* containerName,
                               const char* providerName, const char* uri = nullptr);
// The same with the certificate decoded already from these bytes (an empty
// DecodedCert when they did not decode), so a read decodes it only once.
uint32_t AddCertificateToStore(const DecodedCert& decoded, const uint8_t* cert, uint32_t length,
                               const char* containerName, const char* providerName,
                               const char* uri = nullptr);

// Key specification from the key-usage extension: 1 (exchange) or 2 (signature)
// into keySpec and 0; without the extension keySpec is left as it is and 0; 2
// when the bytes are not a certificate (keySpec untouched).
uint32_t KeySpecFromUsage(const uint8_t* cert, uint32_t length, uint32_t* keySpec);

// Deletes every store entry registered under providerName; 0 on success, else a
// Windows-style error code of the store failure.
int RemoveProviderCertificates(const std::string& providerName);

// Opens the calling thread's store connection now, creating the store when it
// does not exist yet, so that the thread's first registration does not pay for
// it. 0, or 0x88000008 when the store cannot be opened.
uint32_t OpenRegistrationStore();

// Registrations the calling thread makes between these two calls share one
// store transaction (see RegistrationPass); nested pairs join the outer one.
// EndRegistrationPass answers 0, or 0x88000008 when the commit failed.
void BeginRegistrationPass();
uint32_t EndRegistrationPass();

} // namespace kx
