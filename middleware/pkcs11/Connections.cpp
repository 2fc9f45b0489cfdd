// The handles of the PKCS #11 middleware.
#include "Connections.h"

#include "P11Util.h"

namespace tkp11 {

// Made on the first call and never deleted, so the same object serves every later call.
Connections& Connections::instance() {
    static Connections* connections = new Connections();
    return *connections;
}

// Skips 0 and every handle still in use, so handles stay unique even after the counter wraps. The
// first handle after the initial 0x1001 is 0x1002.
TK_HANDLE Connections::newHandle() {
    do {
        ++m_next;
    } while (m_next == 0 || m_handles.count(m_next) != 0);
    return m_next;
}

TK_RV Connections::connect(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, TK_HANDLE* handle) {
    // operator[] inserts an empty pointer for a new slot. A failed open erases it again below, so
    // no empty entry is left behind.
    std::shared_ptr<TokenSession>& token = m_sessions[slot];
    if (token) {
        // A session that failed a read, or that the module no longer knows, is
        // replaced; its connections stay dead.
        CK_SESSION_INFO info = {};
        const bool known = f->C_GetSessionInfo(token->session, &info) == CKR_OK;
        if (token->dead || !known) {
            if (known)
                f->C_CloseSession(token->session);
            // Marked before the reset: connections still holding this TokenSession see it as dead,
            // and resolve answers TK_ERR_NO_TOKEN for them.
            token->dead = true;
            token.reset();
        }
    }
    if (!token) {
        CK_SESSION_HANDLE session = 0;
        const CK_RV rv =
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) {
            m_sessions.erase(slot);
            logLine("C_OpenSession on slot %lu failed: %s", static_cast<unsigned long>(slot),
                    rvName(rv).c_str());
            // An unrecognized token is reported as damaged; every other failure goes through
            // mapRv.
            return rv == CKR_TOKEN_NOT_RECOGNIZED ? TK_ERR_TOKEN_DAMAGED : mapRv(rv);
        }
        token = std::make_shared<TokenSession>();
        token->slot = slot;
        token->session = session;
    }
    // A new connection reads the token afresh, whatever another one read.
    token->containersRead = false;
    token->infoRead = false;
    ++token->connections;
    const TK_HANDLE h = newHandle();
    // A device connection names itself as its device, so resolve's second lookup finds the
    // connection itself.
    m_handles[h] = Connection{false, h, token, false};
    *handle = h;
    return TK_OK;
}

TK_RV Connections::disconnect(CK_FUNCTION_LIST* f, TK_HANDLE handle) {
    auto it = m_handles.find(handle);
    // Application handles are closed only through closeApplication.
    if (it == m_handles.end() || it->second.application)
        return TK_ERR_INVALID_HANDLE;
    std::shared_ptr<TokenSession> token = it->second.token;
    // Applications of this device go with it; their device field would otherwise name an erased
    // handle.
    for (auto a = m_handles.begin(); a != m_handles.end();) {
        if (a->second.application && a->second.device == handle)
            a = m_handles.erase(a);
        else
            ++a;
    }
    m_handles.erase(handle);
    if (--token->connections == 0) {
        if (!token->dead)
            f->C_CloseSession(token->session);
        auto s = m_sessions.find(token->slot);
        // Only the entry still holding this token is erased. A replacement session opened by
        // connect may already hold the slot.
        if (s != m_sessions.end() && s->second == token)
            m_sessions.erase(s);
    }
    return TK_OK;
}

TK_RV Connections::openApplication(TK_HANDLE device, TK_HANDLE* handle) {
    auto it = m_handles.find(device);
    if (it == m_handles.end())
        return TK_ERR_INVALID_HANDLE;
    // Taken from the device field, so an application opened on an application handle still points
    // at the device connection.
    const TK_HANDLE owner = it->second.device;
    const std::shared_ptr<TokenSession> token = it->second.token;
    const TK_HANDLE h = newHandle();
    m_handles[h] = Connection{true, owner, token, false};
    *handle = h;
    return TK_OK;
}

TK_RV Connections::closeApplication(TK_HANDLE handle) {
    auto it = m_handles.find(handle);
    if (it == m_handles.end() || !it->second.application)
        return TK_ERR_INVALID_HANDLE;
    m_handles.erase(it);
    return TK_OK;
}

bool Connections::isApplication(TK_HANDLE handle) const {
    auto it = m_handles.find(handle);
    return it != m_handles.end() && it->second.application;
}

TK_RV Connections::resolve(CK_FUNCTION_LIST* f, TK_HANDLE handle, Connection** device) {
    auto it = m_handles.find(handle);
    if (it == m_handles.end())
        return TK_ERR_INVALID_HANDLE;
    auto dev = m_handles.find(it->second.device);
    if (dev == m_handles.end())
        return TK_ERR_INVALID_HANDLE;
    TokenSession& token = *dev->second.token;
    // The module is asked on each resolve. Once a session is marked dead it is never probed again
    // and stays dead.
    if (!token.dead) {
        CK_SESSION_INFO info = {};
        const CK_RV rv = f->C_GetSessionInfo(token.session, &info);
        if (rv != CKR_OK) {
            token.dead = true;
            logLine("the session of slot %lu ended: %s", static_cast<unsigned long>(token.slot),
                    rvName(rv).c_str());
        }
    }
    if (token.dead)
        return TK_ERR_NO_TOKEN;
    *device = &dev->second;
    return TK_OK;
}

void Connections::slotsRemoved(const std::vector<CK_SLOT_ID>& slots) {
    for (CK_SLOT_ID slot : slots) {
        auto it = m_sessions.find(slot);
        if (it == m_sessions.end())
            continue;
        // Connections keep their shared pointer and stay dead. The next connect on this slot opens
        // a fresh session.
        it->second->dead = true;
        m_sessions.erase(it);
    }
}

void Connections::forgetVerified(const std::shared_ptr<TokenSession>& token) {
    // Clears the flag on device and application handles alike, since both can share the token.
    for (auto& [handle, c] : m_handles)
        if (c.token == token)
            c.verified = false;
}

} // namespace tkp11
