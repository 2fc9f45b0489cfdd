// Calls into the middleware through a function table.
#include "token/TokenApi.h"

#include "token/TokenLog.h"

#include <cstring>

namespace kx {

namespace {

// Passes the middleware's status through unchanged, so callers can still tell codes such as
// TK_ERR_BUFFER_TOO_SMALL apart. Any non-zero status is logged with the entry name, for example
// "status 0x88000003".
TK_RV finish(const char* entry, TK_RV status) {
    if (status != TK_OK)
        qCInfo(lcToken, "%s failed: status 0x%08X", entry, static_cast<unsigned>(status));
    return status;
}

// A null slot means the entry was not bound from the loaded library, or that no library is loaded.
// It is never called and answers TK_ERR_GENERAL. Arguments are forwarded by value, so output
// pointers still reach the middleware.
template <typename Fn, typename... Args> TK_RV invoke(const char* entry, Fn fn, Args... args) {
    if (!fn) {
        qCInfo(lcToken, "%s is not exported by the middleware", entry);
        return TK_ERR_GENERAL;
    }
    return finish(entry, fn(args...));
}

} // namespace

// Each wrapper passes its arguments unchanged to the slot of the same name. The entry string must
// match that slot, because it is the only name the log shows.
TK_RV TokenApi::GetDevType(TK_HANDLE dev, uint32_t* type) const {
    return invoke("TK_GetDevType", m_table->TK_GetDevType, dev, type);
}

TK_RV TokenApi::GetHWSerial(TK_HANDLE handle, uint8_t* serial) const {
    return invoke("TK_GetHWSerial", m_table->TK_GetHWSerial, handle, serial);
}

TK_RV TokenApi::EnumApplication(TK_HANDLE dev, char* names, uint32_t* size, uint32_t* count) const {
    return invoke("TK_EnumApplication", m_table->TK_EnumApplication, dev, names, size, count);
}

TK_RV TokenApi::OpenApplication(TK_HANDLE dev, const char* name, TK_HANDLE* app) const {
    return invoke("TK_OpenApplication", m_table->TK_OpenApplication, dev, name, app);
}

TK_RV TokenApi::CloseApplication(TK_HANDLE app) const {
    return invoke("TK_CloseApplication", m_table->TK_CloseApplication, app);
}

TK_RV TokenApi::Transmit(TK_HANDLE dev, const uint8_t* command, uint32_t commandLen,
                         uint8_t* response, uint32_t* responseLen) const {
    return invoke("TK_Transmit", m_table->TK_Transmit, dev, command, commandLen, response,
                  responseLen);
}

TK_RV TokenApi::ReadLabel(TK_HANDLE app, char* label, uint32_t* length) const {
    return invoke("TK_ReadLabel", m_table->TK_ReadLabel, app, label, length);
}

TK_RV TokenApi::WriteLabel(TK_HANDLE dev, const char* label) const {
    return invoke("TK_WriteLabel", m_table->TK_WriteLabel, dev, label);
}

TK_RV TokenApi::GetSerial(TK_HANDLE dev, char* serial) const {
    return invoke("TK_GetSerial", m_table->TK_GetSerial, dev, serial);
}

TK_RV TokenApi::GetTotalSize(TK_HANDLE dev, uint32_t* size) const {
    return invoke("TK_GetTotalSize", m_table->TK_GetTotalSize, dev, size);
}

TK_RV TokenApi::GetFreeSize(TK_HANDLE dev, uint32_t* size) const {
    return invoke("TK_GetFreeSize", m_table->TK_GetFreeSize, dev, size);
}

TK_RV TokenApi::ListReaders(char* names, uint32_t* size, uint32_t* count) const {
    return invoke("TK_ListReaders", m_table->TK_ListReaders, names, size, count);
}

TK_RV TokenApi::WaitForDevEvent(char* readerName, uint32_t* size, uint32_t* event) const {
    return invoke("TK_WaitForDevEvent", m_table->TK_WaitForDevEvent, readerName, size, event);
}

TK_RV TokenApi::GetDevState(const char* readerName, uint32_t* state) const {
    return invoke("TK_GetDevState", m_table->TK_GetDevState, readerName, state);
}

TK_RV TokenApi::ConnectDev(const char* readerName, TK_HANDLE* dev) const {
    return invoke("TK_ConnectDev", m_table->TK_ConnectDev, readerName, dev);
}

TK_RV TokenApi::DisConnectDev(TK_HANDLE dev) const {
    return invoke("TK_DisConnectDev", m_table->TK_DisConnectDev, dev);
}

// NameList::Containers calls this repeatedly with growing buffers. A too-small answer is logged
// here as a failure, but it comes back intact so the caller can read the needed size from *size.
TK_RV TokenApi::EnumContainer(TK_HANDLE handle, char* names, uint32_t* size,
                              uint32_t* count) const {
    return invoke("TK_EnumContainer", m_table->TK_EnumContainer, handle, names, size, count);
}

TK_RV TokenApi::GetContainerParam(TK_HANDLE handle, const char* container, uint32_t* flags) const {
    return invoke("TK_GetContainerParam", m_table->TK_GetContainerParam, handle, container, flags);
}

TK_RV TokenApi::DeleteContainer(TK_HANDLE handle, const char* container) const {
    return invoke("TK_DeleteContainer", m_table->TK_DeleteContainer, handle, container);
}

// This is table position 21, which the loader binds by name like the others, so an older library
// without it simply answers TK_ERR_GENERAL.
TK_RV TokenApi::DeleteCert(TK_HANDLE dev, const char* container, uint32_t keyKind) const {
    return invoke("TK_DeleteCert", m_table->TK_DeleteCert, dev, container, keyKind);
}

// Under the contract a null cert asks only for the length, which the caller then uses to size the
// second call.
TK_RV TokenApi::ReadCert(TK_HANDLE handle, const char* container, uint32_t keyKind, uint8_t* cert,
                         uint32_t* length) const {
    return invoke("TK_ReadCert", m_table->TK_ReadCert, handle, container, keyKind, cert, length);
}

TK_RV TokenApi::WritePfx(TK_HANDLE dev, const char* container, uint32_t reserved,
                         const uint8_t* pkcs12, uint32_t length, const char* password) const {
    return invoke("TK_WritePfx", m_table->TK_WritePfx, dev, container, reserved, pkcs12, length,
                  password);
}

TK_RV TokenApi::VerifyUserPin(TK_HANDLE handle, const char* pin, uint8_t* retriesLeft) const {
    return invoke("TK_VerifyUserPin", m_table->TK_VerifyUserPin, handle, pin, retriesLeft);
}

TK_RV TokenApi::ChangeUserPin(TK_HANDLE handle, const char* oldPin, const char* newPin,
                              uint8_t* retriesLeft) const {
    return invoke("TK_ChangeUserPin", m_table->TK_ChangeUserPin, handle, oldPin, newPin,
                  retriesLeft);
}

TK_RV TokenApi::GetDevInfo(TK_HANDLE handle, uint8_t* info) const {
    return invoke("TK_GetDevInfo", m_table->TK_GetDevInfo, handle, info);
}

TK_RV TokenApi::GetPinChangeTag(TK_HANDLE handle, uint32_t* tag) const {
    return invoke("TK_GetPinChangeTag", m_table->TK_GetPinChangeTag, handle, tag);
}

std::string TokenApi::GetCertUri(TK_HANDLE handle, const char* container, uint32_t keyKind) const {
    // The slot is tested before invoke so that a middleware without this optional extension
    // produces no log line.
    if (!m_table->TKX_GetCertUri)
        return std::string();
    uint32_t length = 0;
    // The first call is a length query with a null buffer. A failure, a zero length or a length
    // above 64 KiB all give an empty result.
    if (invoke("TKX_GetCertUri", m_table->TKX_GetCertUri, handle, container, keyKind,
               static_cast<char*>(nullptr), &length) != TK_OK ||
        length == 0 || length > 65536)
        return std::string();
    // Sized to the reported length, which under the contract includes the terminating NUL.
    std::string uri(length, '\0');
    // The second call may report a different length. A zero length, or one larger than the buffer,
    // is rejected, so the string is never read beyond what was allocated.
    if (invoke("TKX_GetCertUri", m_table->TKX_GetCertUri, handle, container, keyKind, uri.data(),
               &length) != TK_OK ||
        length == 0 || length > uri.size())
        return std::string();
    // Stops at the first NUL within the reported length, so the terminator and anything after it
    // are dropped. For example, a length of 20 with the NUL at index 19 leaves 19 characters.
    uri.resize(strnlen(uri.data(), length));
    return uri;
}

} // namespace kx
