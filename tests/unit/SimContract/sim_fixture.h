// Fixture of the middleware contract suite: loads the library under test,
// gives every case its own reader directory and drives tksim.
#ifndef SIM_FIXTURE_H
#define SIM_FIXTURE_H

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

// The library under test, loaded once per process.
Middleware& middleware();
std::string binDir();

class SimContract : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs tksim with the arguments (each quoted); returns its exit status.
    int tksim(const std::vector<std::string>& args);
    // Creates a token image in the case's folder and returns its path.
    std::string makeToken(const std::string& name, const std::vector<std::string>& options = {});
    std::string plug(const std::string& path, const std::string& reader = "");
    TK_HANDLE connect(const std::string& reader);
    TK_HANDLE openApp(TK_HANDLE dev, const std::string& name);

    std::string m_dir;     // the case's temporary folder
    std::string m_readers; // its reader directory (TKSIM_DIR)
    Middleware& tk = middleware();
};

std::vector<std::string> splitMultiString(const char* data, size_t size);
std::vector<uint8_t> readBytes(const std::string& path);
// A PKCS #12 file with an RSA key and a self-issued certificate; `signatureKey`
// marks the key the way `openssl pkcs12 -export -keysig` does.
std::vector<uint8_t> makePkcs12(bool signatureKey, const std::string& password,
                                std::vector<uint8_t>* certificate = nullptr);
bool decodesAsCertificate(const std::vector<uint8_t>& der);

#endif
