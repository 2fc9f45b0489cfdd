// Walking a token for its certificates: the small helpers over the middleware
// (flag word, one certificate read, one record) and the two walks, the page walk
// of the current token and the insertion walk of a token just connected. Every
// successful certificate read also registers the certificate in the personal store.
//
// Each operation works on the function table it is given: the monitor's own, the
// one the window hands to its pages, or a test's.
#pragma once

#include "cert/CertRecord.h"
#include "token/TkApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct FunctionTable;
class DecodedCert;

// Sets keyKind and containerName and parses the bytes into details; 0 when the
// parse succeeded, else -1. applicationName is left to the caller.
int MakeCertRecord(int32_t keyKind, const std::string& containerName, const uint8_t* bytes,
                   uint32_t length, CertRecord& record);
// The same from a certificate decoded already.
int MakeCertRecord(int32_t keyKind, const std::string& containerName, const DecodedCert& cert,
                   CertRecord& record);

// TK_ReadCert with exactly these arguments. -1 on a non-zero status. On status 0
// the bytes are registered in the store (a null buffer registers nothing) and 0 is
// returned whatever the registration reports. A middleware that claims to have
// written more than the buffer holds is not trusted: -1, nothing registered.
// `decoded`, when given, receives the certificate as the registration decoded
// it (empty when nothing was read or it did not decode).
int ReadContainerCert(FunctionTable& table, TK_HANDLE app, const std::string& containerName,
                      uint32_t keyKind, uint8_t* buffer, uint32_t& length,
                      DecodedCert* decoded = nullptr);

// The container's flag word, 0 when the query fails.
uint32_t GetContainerFlags(FunctionTable& table, TK_HANDLE handle,
                           const std::string& containerName);

// Appends the certificates of the token to the list, application by application,
// container by container, signature before exchange. 1 when the walk completed, -1
// when a container list was longer than its reported count (records found before
// stay in the list).
int LoadDeviceCerts(FunctionTable& table, TK_HANDLE device, std::vector<CertRecord>& list);

// Reads (and so registers) every certificate of the connected token `device` whose
// key pair the container reports. 1, or -1 as above.
int ScanDeviceCerts(FunctionTable& table, TK_HANDLE device);

// The same on the first reader that accepts a connection, which is connected
// for the walk and disconnected after it (it stays connected after a -1).
int ScanFirstReaderCerts(FunctionTable& table);

} // namespace kx
