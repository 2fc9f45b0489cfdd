// The handles of the PKCS #11 middleware. A device handle is one connection to
// a token; every connection to a token shares one read-write session, kept
// while any connection lives (closing the last session logs the token out).
// Whether the PIN was verified is kept per connection. Handles of a token that
// left stay dead, also when the token comes back.
#pragma once

#include "ContainerList.h"
#include "TkApi.h"

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tkp11 {

struct TokenSession {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    bool dead = false;
    int connections = 0;
    // The containers as last read, sorted by name, so that the reads of one walk
    // (list, flags, certificates, URIs) do not read every object again each time.
    std::vector<Container> containers;
    std::chrono::steady_clock::time_point readAt;
    bool containersRead = false;
    // The token's information, asked once per reading (the URIs carry it).
    CK_TOKEN_INFO info = {};
    bool infoRead = false;
    // The handle whose listing last answered "buffer too small", until any
    // other entry runs: its retry with a larger buffer reuses that reading.
    TK_HANDLE listingRetry = 0;
};

struct Connection {
    bool application = false;
    TK_HANDLE device = 0; // for an application: its connection
    std::shared_ptr<TokenSession> token;
    bool verified = false;
};

class Connections {
public:
    static Connections& instance();

    // One lock for every entry but the wait.
    std::mutex& mutex() { return m_mutex; }

    TK_RV connect(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, TK_HANDLE* handle);
    TK_RV disconnect(CK_FUNCTION_LIST* f, TK_HANDLE handle);
    TK_RV openApplication(TK_HANDLE device, TK_HANDLE* handle);
    TK_RV closeApplication(TK_HANDLE handle);

    // The live connection of a device or application handle; the device
    // connection itself for an application. TK_ERR_NO_TOKEN once the token left.
    TK_RV resolve(CK_FUNCTION_LIST* f, TK_HANDLE handle, Connection** device);
    bool isApplication(TK_HANDLE handle) const;

    // The token in these slots left: its sessions are gone.
    void slotsRemoved(const std::vector<CK_SLOT_ID>& slots);
    // A failed verification or a logout ends every verified state on the token.
    void forgetVerified(const std::shared_ptr<TokenSession>& token);

private:
    Connections() = default;
    TK_HANDLE newHandle();

    std::mutex m_mutex;
    std::map<TK_HANDLE, Connection> m_handles;
    std::map<CK_SLOT_ID, std::shared_ptr<TokenSession>> m_sessions;
    TK_HANDLE m_next = 0x1001;
};

} // namespace tkp11
