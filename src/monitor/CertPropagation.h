// Registration of token certificates in the personal store with key-provider
// information naming their token container, their withdrawal, and the application
// check the monitor's list operations share.
#pragma once

#include "token/TkApi.h"

#include <cstdint>
#include <string>

namespace kx {

struct FunctionTable;
class DeviceMonitor;

// Provider type of every registration (PROV_RSA_FULL); withdrawal only touches it.
constexpr uint32_t kRegistrationProviderType = 1;
// Provider names are kept to 255 bytes (a 256-byte copy), cut on a character.
constexpr size_t kProviderNameMax = 255;

// Registers one encoded certificate under the container and provider. 0 on
// success, 87 for a null certificate, a null or empty container or provider name
// or a length outside 1..8192, 0x88000008 for every other failure (nothing is
// stored then). An equal certificate already stored for the same container is
// replaced; for another container a further entry is added.
uint32_t AddCertificateToStore(const uint8_t* cert, uint32_t length, const char* containerName,
                               const char* providerName);

// Key specification from the key-usage extension: 1 (exchange) or 2 (signature)
// into keySpec and 0; without the extension keySpec is left as it is and 0; 2
// when the bytes are not a certificate (keySpec untouched).
uint32_t KeySpecFromUsage(const uint8_t* cert, uint32_t length, uint32_t* keySpec);

// Opens every application of the device; 0 when the check passed (or the device
// lists no application), 87 for an empty provider name, else the status of the
// last open.
uint32_t CheckApplications(FunctionTable& table, TK_HANDLE handle, const std::string& providerName);
uint32_t CheckApplications(TK_HANDLE handle, const std::string& providerName);

// The certificate pass on an explicit function table (the monitor's own, tests);
// CertificatePass(monitor, ...) runs it on the process-wide table.
bool CertificatePass(FunctionTable& table, DeviceMonitor& monitor, bool insertion,
                     const std::string& readerName);

// The certificate page asks this before the monitor's list operations.
bool StoreRegistrationEnabled();

} // namespace kx
