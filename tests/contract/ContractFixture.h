// Fixture of the middleware contract suite: binds the library under test and
// gives every case its own folder and bench.
#ifndef CONTRACT_FIXTURE_H
#define CONTRACT_FIXTURE_H

#include "contract/ContractBench.h"
#include "token/TkApi.h"

#include <gtest/gtest.h>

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

// Binds every entry of the library at `path`.
Middleware loadMiddleware(const std::string& path);

class MiddlewareContract : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    MadeToken makeToken(const TokenSpec& spec = TokenSpec()) { return bench.makeToken(spec); }
    std::string plug(const MadeToken& token, int index) { return bench.plug(token, index); }
    TK_HANDLE connect(const std::string& reader);
    TK_HANDLE openApp(TK_HANDLE dev);
    // Verifies the bench's PIN on a connection.
    void verify(TK_HANDLE dev, const std::string& pin = "12345678");

    static Middleware& tk();
    std::string m_dir;
    ContractBench& bench = contractBench();
};

std::vector<std::string> splitMultiString(const char* data, size_t size);
// A PKCS #12 file with an RSA key and a self-issued certificate; `signatureKey`
// gives the certificate the key usage of a signing key.
std::vector<uint8_t> makePkcs12(bool signatureKey, const std::string& password,
                                std::vector<uint8_t>* certificate = nullptr);
bool decodesAsCertificate(const std::vector<uint8_t>& der);

#endif
