// The entries of a middleware library bound by name, and helpers the
// middleware suites share.
#ifndef MIDDLEWARE_BINDING_H
#define MIDDLEWARE_BINDING_H

#include "token/TkApi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Middleware {
    void* library = nullptr;
    PFN_TK_GetDevType GetDevType = nullptr;
    PFN_TK_GetHWSerial GetHWSerial = nullptr;
    PFN_TK_EnumApplication EnumApplication = nullptr;
    PFN_TK_OpenApplication OpenApplication = nullptr;
    PFN_TK_CloseApplication CloseApplication = nullptr;
    PFN_TK_Transmit Transmit = nullptr;
    PFN_TK_ReadLabel ReadLabel = nullptr;
    PFN_TK_WriteLabel WriteLabel = nullptr;
    PFN_TK_GetSerial GetSerial = nullptr;
    PFN_TK_GetTotalSize GetTotalSize = nullptr;
    PFN_TK_GetFreeSize GetFreeSize = nullptr;
    PFN_TK_ListReaders ListReaders = nullptr;
    PFN_TK_WaitForDevEvent WaitForDevEvent = nullptr;
    PFN_TK_GetDevState GetDevState = nullptr;
    PFN_TK_ConnectDev ConnectDev = nullptr;
    PFN_TK_DisConnectDev DisConnectDev = nullptr;
    PFN_TK_EnumContainer EnumContainer = nullptr;
    PFN_TK_GetContainerParam GetContainerParam = nullptr;
    PFN_TK_DeleteContainer DeleteContainer = nullptr;
    PFN_TK_ReadCert ReadCert = nullptr;
    PFN_TK_VerifyUserPin VerifyUserPin = nullptr;
    PFN_TK_ChangeUserPin ChangeUserPin = nullptr;
    PFN_TK_GetDevInfo GetDevInfo = nullptr;
    PFN_TK_GetPinChangeTag GetPinChangeTag = nullptr;
    PFN_TK_DeleteCert DeleteCert = nullptr;
    PFN_TK_WritePfx WritePfx = nullptr;
    std::vector<std::string> missing;
};

// The folder of the running test executable, where the build puts the libraries
// and tools.
std::string executableDir();
// `text` quoted for a POSIX shell command line.
std::string shellQuote(const std::string& text);

// Binds every entry of the library at `path`.
Middleware loadMiddleware(const std::string& path);

// One answer of TK_WaitForDevEvent.
struct Event {
    TK_RV rv;
    uint32_t code;
    std::string reader;
};
// Waits for the middleware's next device event.
Event waitEvent(Middleware& tk);

std::vector<std::string> splitMultiString(const char* data, size_t size);
// A PKCS #12 file with an RSA key and a self-issued certificate; `signatureKey`
// gives the certificate the key usage of a signing key; `padding` bytes of
// comment make the certificate that much larger.
std::vector<uint8_t> makePkcs12(bool signatureKey, const std::string& password,
                                std::vector<uint8_t>* certificate = nullptr, size_t padding = 0);
bool decodesAsCertificate(const std::vector<uint8_t>& der);

#endif
