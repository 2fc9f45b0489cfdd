// One virtual token kept as an SQLite file: identity, sizes, PIN state,
// applications, containers with their key pairs and certificates, and the
// fault switches tests use to reach the manager's failure paths.
#ifndef TKSIM_TOKENIMAGE_H
#define TKSIM_TOKENIMAGE_H

#include "TkApi.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tksim {

struct TokenInfo {
    std::string label;
    std::string serial;
    std::vector<uint8_t> hwSerial; // 8 bytes
    uint32_t type = 1;
    uint32_t totalSize = 0;
    uint32_t freeSize = 0;
    std::vector<uint8_t> devInfo; // 100 bytes
    uint32_t retries = 0;
    uint32_t maxRetries = 0;
    bool locked = false;
    bool pinRequired = true;
    bool pinChanged = false;
};

struct TokenApp {
    int64_t id = 0;
    std::string name;
};

struct TokenContainer {
    int64_t id = 0;
    int64_t appId = 0;
    std::string name;
    uint32_t flags = 0;
};

struct CreateOptions {
    std::string label = "Virtual Token";
    std::string serial;            // empty: derived from the hardware serial
    std::vector<uint8_t> hwSerial; // empty: random
    uint32_t type = 1;
    uint32_t totalSize = 65536;
    uint32_t freeSize = 32768;
    std::string pin = "12345678";
    uint32_t retries = 10;
    std::vector<std::string> apps; // empty: one application "APP1"
    bool pinRequired = true;
};

class TokenImage {
public:
    TokenImage() = default;
    ~TokenImage();
    TokenImage(const TokenImage&) = delete;
    TokenImage& operator=(const TokenImage&) = delete;

    // Writes a fresh image; refuses to overwrite an existing file.
    static TK_RV create(const std::string& path, const CreateOptions& options);

    // Opens an existing image. Anything that is not a token image of this
    // version answers TK_ERR_TOKEN_DAMAGED and is never written to.
    TK_RV open(const std::string& path);

    TK_RV readInfo(TokenInfo& info);
    TK_RV faults(std::map<std::string, uint32_t>& out);
    TK_RV applications(std::vector<TokenApp>& out);
    TK_RV containers(int64_t appId, std::vector<TokenContainer>& out);
    // appId 0 looks in every application in order and takes the first match.
    TK_RV findContainer(int64_t appId, const std::string& name, TokenContainer& out);
    // Certificate bytes of one key kind; TK_ERR_NOT_FOUND when none is stored.
    TK_RV readCert(int64_t containerId, uint32_t kind, std::vector<uint8_t>& cert);

    // Writes; each is one transaction.
    TK_RV setText(const std::string& column, const std::string& value);
    TK_RV setNumber(const std::string& column, uint64_t value);
    TK_RV setBlob(const std::string& column, const std::vector<uint8_t>& value);
    TK_RV setPin(const std::string& pin, uint32_t retries);
    TK_RV setFault(const std::string& name, uint32_t value);
    TK_RV clearFaults();
    TK_RV addApplication(const std::string& name);
    // Creates the container when missing; appId 0 means the first application.
    TK_RV ensureContainer(int64_t appId, const std::string& name, TokenContainer& out);
    TK_RV setContainerFlags(int64_t containerId, uint32_t flags);
    // Stores key pair and certificate of one kind and sets the matching flags.
    TK_RV storeKeyPair(int64_t containerId, uint32_t kind, const std::vector<uint8_t>& cert,
                       const std::vector<uint8_t>& privateKey);
    // Removes certificate and key pair of one kind and clears their flags.
    TK_RV deleteKeyPair(int64_t containerId, uint32_t kind);
    TK_RV deleteContainer(int64_t containerId);

    // The reads between these two share one read transaction, so that the file
    // is locked and checked for changes once instead of at every statement. A
    // write ends it and takes a transaction of its own.
    void beginRead();
    void endRead();

    // Checks the PIN and updates the retry counter in one transaction.
    // TK_OK, TK_ERR_PIN_INCORRECT or TK_ERR_PIN_LOCKED; retriesLeft always set.
    TK_RV verifyPin(const std::string& pin, uint32_t& retriesLeft);
    // Checks the old PIN like verifyPin and stores the new one on success.
    TK_RV changePin(const std::string& oldPin, const std::string& newPin, uint32_t& retriesLeft);

private:
    TK_RV exec(const char* sql);
    // The statement of a read, prepared once while the image stays open (keyed
    // by the text's address: literals only); null when it does not prepare.
    sqlite3_stmt* cached(const char* sql);
    void close();
    TK_RV begin();
    TK_RV commit();
    void rollback();
    TK_RV finish(bool stepsDone);
    template <typename T> TK_RV setColumn(const std::string& column, const T& value);
    TK_RV checkPinLocked(const std::string& pin, uint32_t& retriesLeft);
    // newPin null: only the check.
    TK_RV pinTransaction(const std::string& pin, const std::string* newPin, uint32_t& retriesLeft);

    sqlite3* m_db = nullptr;
    std::map<const char*, sqlite3_stmt*> m_statements;
};

// Flag bits that belong to one key kind (certificate and key pair).
uint32_t kindFlags(uint32_t kind);

} // namespace tksim

#endif
