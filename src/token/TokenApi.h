// The one typed way into the middleware: a method per entry of a function table.
// An entry the library did not export answers like a failing call
// (TK_ERR_GENERAL) instead of crashing, and every call that fails leaves a line
// in the kx.token log (at info level) with the entry and the status in hex.
#pragma once

#include "token/FunctionTable.h"
#include "token/TkApi.h"

#include <string>

namespace kx {

class TokenApi {
public:
    explicit TokenApi(FunctionTable& table) : m_table(&table) {}

    FunctionTable& Table() const { return *m_table; }

    TK_RV GetDevType(TK_HANDLE dev, uint32_t* type) const;
    TK_RV GetHWSerial(TK_HANDLE handle, uint8_t* serial) const;
    TK_RV EnumApplication(TK_HANDLE dev, char* names, uint32_t* size, uint32_t* count) const;
    TK_RV OpenApplication(TK_HANDLE dev, const char* name, TK_HANDLE* app) const;
    TK_RV CloseApplication(TK_HANDLE app) const;
    TK_RV Transmit(TK_HANDLE dev, const uint8_t* command, uint32_t commandLen, uint8_t* response,
                   uint32_t* responseLen) const;
    TK_RV ReadLabel(TK_HANDLE app, char* label, uint32_t* length) const;
    TK_RV WriteLabel(TK_HANDLE dev, const char* label) const;
    TK_RV GetSerial(TK_HANDLE dev, char* serial) const;
    TK_RV GetTotalSize(TK_HANDLE dev, uint32_t* size) const;
    TK_RV GetFreeSize(TK_HANDLE dev, uint32_t* size) const;
    TK_RV ListReaders(char* names, uint32_t* size, uint32_t* count) const;
    TK_RV WaitForDevEvent(char* readerName, uint32_t* size, uint32_t* event) const;
    TK_RV GetDevState(const char* readerName, uint32_t* state) const;
    TK_RV ConnectDev(const char* readerName, TK_HANDLE* dev) const;
    TK_RV DisConnectDev(TK_HANDLE dev) const;
    TK_RV EnumContainer(TK_HANDLE handle, char* names, uint32_t* size, uint32_t* count) const;
    TK_RV GetContainerParam(TK_HANDLE handle, const char* container, uint32_t* flags) const;
    TK_RV DeleteContainer(TK_HANDLE handle, const char* container) const;
    TK_RV DeleteCert(TK_HANDLE dev, const char* container, uint32_t keyKind) const;
    TK_RV ReadCert(TK_HANDLE handle, const char* container, uint32_t keyKind, uint8_t* cert,
                   uint32_t* length) const;
    TK_RV WritePfx(TK_HANDLE dev, const char* container, uint32_t reserved, const uint8_t* pkcs12,
                   uint32_t length, const char* password) const;
    TK_RV VerifyUserPin(TK_HANDLE handle, const char* pin, uint8_t* retriesLeft) const;
    TK_RV ChangeUserPin(TK_HANDLE handle, const char* oldPin, const char* newPin,
                        uint8_t* retriesLeft) const;
    TK_RV GetDevInfo(TK_HANDLE handle, uint8_t* info) const;
    TK_RV GetPinChangeTag(TK_HANDLE handle, uint32_t* tag) const;
    // The certificate's PKCS #11 URI, empty when the middleware gives none (the
    // extension is optional: its absence is not logged).
    std::string GetCertUri(TK_HANDLE handle, const char* container, uint32_t keyKind) const;

private:
    FunctionTable* m_table;
};

} // namespace kx
