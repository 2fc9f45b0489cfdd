// The exported TK_* entries of the virtual token middleware. Every entry
// takes the middleware lock except TK_WaitForDevEvent, which blocks outside
// it so that another thread can keep using the token meanwhile.
#include "EventWatcher.h"
#include "HandleTable.h"
#include "Pkcs12Reader.h"
#include "ReaderDirectory.h"
#include "SimUtil.h"
#include "TokenImage.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#define TK_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tksim;

namespace {

std::mutex& lock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

HandleTable& handles() {
    static HandleTable* table = new HandleTable();
    return *table;
}

// A handle resolved to its connection and opened token.
struct Session {
    TK_HANDLE deviceHandle = 0;
    DeviceEntry* device = nullptr;
    int64_t appId = 0; // 0 when a device handle was given
    TokenImage image;
    std::map<std::string, uint32_t> faults;

    bool misreport(const char* name) const {
        auto it = faults.find(std::string("misreport.") + name);
        return it != faults.end() && it->second != 0;
    }
    // The application a device handle stands for: the token's first one.
    TK_RV effectiveApp(int64_t& appId) {
        if (this->appId != 0) {
            appId = this->appId;
            return TK_OK;
        }
        std::vector<TokenApp> apps;
        TK_RV rv = image.applications(apps);
        if (rv != TK_OK)
            return rv;
        if (apps.empty())
            return TK_ERR_NOT_FOUND;
        appId = apps.front().id;
        return TK_OK;
    }
    TK_RV needPin() {
        TokenInfo info;
        TK_RV rv = image.readInfo(info);
        if (rv != TK_OK)
            return rv;
        return info.pinRequired && !device->pinVerified ? TK_ERR_NEED_USER_PIN : TK_OK;
    }
};

TK_RV checkFault(const std::map<std::string, uint32_t>& faults, const char* entry) {
    auto it = faults.find(std::string("fail.") + entry);
    return it == faults.end() ? TK_OK : it->second;
}

// Resolves a handle of either kind (unless `deviceOnly`), checks that the
// token it was opened on is still plugged, opens the image and applies the
// entry's fault switch.
TK_RV resolve(TK_HANDLE handle, const char* entry, Session& s, bool deviceOnly = false) {
    EventWatcher::instance().ensureWatching();
    s.deviceHandle = handle;
    if (!deviceOnly) {
        if (AppEntry* app = handles().app(handle)) {
            s.deviceHandle = app->device;
            s.appId = app->appId;
        }
    }
    s.device = handles().device(s.deviceHandle);
    if (s.device == nullptr)
        return TK_ERR_INVALID_HANDLE;
    ReaderDirectory dir;
    Slot slot;
    if (dir.readSlot(s.device->reader, slot) != TK_OK || slot.nonce != s.device->nonce)
        return TK_ERR_NO_TOKEN;
    TK_RV rv = s.image.open(s.device->tokenPath);
    if (rv != TK_OK)
        return rv;
    rv = s.image.faults(s.faults);
    if (rv != TK_OK)
        return rv;
    return checkFault(s.faults, entry);
}

// Looks a container up: in the given application, or for a device handle in
// every application (first match).
TK_RV findContainer(Session& s, const char* name, TokenContainer& out) {
    if (name == nullptr || *name == '\0')
        return TK_ERR_INVALID_ARG;
    return s.image.findContainer(s.appId, name, out);
}

template <typename F> TK_RV guarded(F body) {
    try {
        std::lock_guard<std::mutex> guard(lock());
        return body();
    } catch (...) {
        // Nothing may unwind into a C caller.
        return TK_ERR_GENERAL;
    }
}

bool validKind(uint32_t kind) {
    return kind == TK_KEY_EXCHANGE || kind == TK_KEY_SIGNATURE;
}

} // namespace

TK_EXPORT TK_RV TK_GetDevType(TK_HANDLE dev, uint32_t* type) {
    return guarded([&]() -> TK_RV {
        if (type == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo info;
        TK_RV rv = resolve(dev, "TK_GetDevType", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(info);
        if (rv == TK_OK)
            *type = info.type;
        return rv;
    });
}

TK_EXPORT TK_RV TK_GetHWSerial(TK_HANDLE handle, uint8_t* serial) {
    return guarded([&]() -> TK_RV {
        if (serial == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo info;
        TK_RV rv = resolve(handle, "TK_GetHWSerial", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(info);
        if (rv == TK_OK)
            std::memcpy(serial, info.hwSerial.data(), TK_HWSERIAL_LEN);
        return rv;
    });
}

TK_EXPORT TK_RV TK_EnumApplication(TK_HANDLE dev, char* names, uint32_t* size, uint32_t* count) {
    return guarded([&]() -> TK_RV {
        if (names == nullptr || size == nullptr || count == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        std::vector<TokenApp> apps;
        TK_RV rv = resolve(dev, "TK_EnumApplication", s);
        if (rv == TK_OK)
            rv = s.image.applications(apps);
        if (rv != TK_OK)
            return rv;
        std::vector<std::string> list;
        for (const TokenApp& app : apps)
            list.push_back(app.name);
        if (!list.empty() && s.misreport("empty_first_app"))
            list.front().clear();
        uint32_t n = static_cast<uint32_t>(list.size());
        *count = n > 0 && s.misreport("app_count") ? n - 1 : n;
        return writeMultiString(list, names, size);
    });
}

TK_EXPORT TK_RV TK_OpenApplication(TK_HANDLE dev, const char* name, TK_HANDLE* app) {
    return guarded([&]() -> TK_RV {
        if (name == nullptr || app == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        std::vector<TokenApp> apps;
        TK_RV rv = resolve(dev, "TK_OpenApplication", s);
        if (rv == TK_OK)
            rv = s.image.applications(apps);
        if (rv != TK_OK)
            return rv;
        for (const TokenApp& a : apps) {
            if (a.name == name) {
                *app = handles().addApp({s.deviceHandle, a.id});
                return TK_OK;
            }
        }
        return TK_ERR_NOT_FOUND;
    });
}

TK_EXPORT TK_RV TK_CloseApplication(TK_HANDLE app) {
    return guarded([&]() -> TK_RV {
        EventWatcher::instance().ensureWatching();
        if (handles().app(app) == nullptr)
            return TK_ERR_INVALID_HANDLE;
        Session s;
        TK_RV rv = resolve(app, "TK_CloseApplication", s);
        // A token that went away still lets go of its handles.
        if (rv != TK_OK && rv != TK_ERR_NO_TOKEN && rv != TK_ERR_TOKEN_DAMAGED)
            return rv;
        handles().removeApp(app);
        return TK_OK;
    });
}

TK_EXPORT TK_RV TK_Transmit(TK_HANDLE dev, const uint8_t* command, uint32_t commandLen,
                            uint8_t* response, uint32_t* responseLen) {
    return guarded([&]() -> TK_RV {
        if (command == nullptr || commandLen == 0 || response == nullptr || responseLen == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TK_RV rv = resolve(dev, "TK_Transmit", s);
        if (rv != TK_OK)
            return rv;
        // No card applet behind a virtual token: every command is "not supported".
        if (*responseLen < 2) {
            *responseLen = 2;
            return TK_ERR_BUFFER_TOO_SMALL;
        }
        response[0] = 0x6D;
        response[1] = 0x00;
        *responseLen = 2;
        return TK_OK;
    });
}

TK_EXPORT TK_RV TK_ReadLabel(TK_HANDLE app, char* label, uint32_t* length) {
    return guarded([&]() -> TK_RV {
        if (label == nullptr || length == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo info;
        TK_RV rv = resolve(app, "TK_ReadLabel", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(info);
        if (rv != TK_OK)
            return rv;
        copyText(label, TK_TEXT_BUFFER, info.label);
        *length = static_cast<uint32_t>(std::strlen(label));
        return TK_OK;
    });
}

TK_EXPORT TK_RV TK_WriteLabel(TK_HANDLE dev, const char* label) {
    return guarded([&]() -> TK_RV {
        if (label == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TK_RV rv = resolve(dev, "TK_WriteLabel", s);
        if (rv == TK_OK)
            rv = s.needPin();
        if (rv == TK_OK)
            rv = s.image.setText("label", cutUtf8(label, TK_TEXT_BUFFER - 1));
        return rv;
    });
}

TK_EXPORT TK_RV TK_GetSerial(TK_HANDLE dev, char* serial) {
    return guarded([&]() -> TK_RV {
        if (serial == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo info;
        TK_RV rv = resolve(dev, "TK_GetSerial", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(info);
        if (rv == TK_OK)
            copyText(serial, TK_TEXT_BUFFER, info.serial);
        return rv;
    });
}

TK_EXPORT TK_RV TK_GetTotalSize(TK_HANDLE dev, uint32_t* size) {
    return guarded([&]() -> TK_RV {
        if (size == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo info;
        TK_RV rv = resolve(dev, "TK_GetTotalSize", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(info);
        if (rv == TK_OK)
            *size = info.totalSize;
        return rv;
    });
}

TK_EXPORT TK_RV TK_GetFreeSize(TK_HANDLE dev, uint32_t* size) {
    return guarded([&]() -> TK_RV {
        if (size == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo info;
        TK_RV rv = resolve(dev, "TK_GetFreeSize", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(info);
        if (rv == TK_OK)
            *size = info.freeSize;
        return rv;
    });
}

TK_EXPORT TK_RV TK_ListReaders(char* names, uint32_t* size, uint32_t* count) {
    return guarded([&]() -> TK_RV {
        if (names == nullptr || size == nullptr || count == nullptr)
            return TK_ERR_INVALID_ARG;
        EventWatcher::instance().ensureWatching();
        ReaderDirectory dir;
        // No token is addressed here; a plugged token's switch makes the listing fail.
        for (uint32_t i = 0; i < dir.readerCount(); ++i) {
            Slot slot;
            TokenImage image;
            std::map<std::string, uint32_t> faults;
            if (dir.readSlot(i, slot) == TK_OK && image.open(slot.tokenPath) == TK_OK &&
                image.faults(faults) == TK_OK) {
                TK_RV rv = checkFault(faults, "TK_ListReaders");
                if (rv != TK_OK)
                    return rv;
            }
        }
        std::vector<std::string> list = dir.readerNames();
        *count = static_cast<uint32_t>(list.size());
        return writeMultiString(list, names, size);
    });
}

TK_EXPORT TK_RV TK_WaitForDevEvent(char* readerName, uint32_t* size, uint32_t* event) {
    try {
        if (readerName == nullptr || size == nullptr || event == nullptr)
            return TK_ERR_INVALID_ARG;
        return EventWatcher::instance().wait(readerName, size, event);
    } catch (...) {
        return TK_ERR_GENERAL;
    }
}

TK_EXPORT TK_RV TK_GetDevState(const char* readerName, uint32_t* state) {
    return guarded([&]() -> TK_RV {
        if (readerName == nullptr || state == nullptr)
            return TK_ERR_INVALID_ARG;
        EventWatcher::instance().ensureWatching();
        ReaderDirectory dir;
        int index = dir.readerIndex(readerName);
        if (index < 0)
            return TK_ERR_NO_READER;
        Slot slot;
        if (dir.readSlot(static_cast<uint32_t>(index), slot) != TK_OK) {
            *state = 0;
            return TK_OK;
        }
        TokenImage image;
        std::map<std::string, uint32_t> faults;
        if (image.open(slot.tokenPath) == TK_OK && image.faults(faults) == TK_OK) {
            TK_RV rv = checkFault(faults, "TK_GetDevState");
            if (rv != TK_OK)
                return rv;
        }
        // Present even when the image is damaged: connecting then tells why.
        *state = TK_STATE_PRESENT;
        return TK_OK;
    });
}

#ifdef TKSIM_WITHOUT_CONNECT
#define TKSIM_CONNECT_EXPORT static
#else
#define TKSIM_CONNECT_EXPORT TK_EXPORT
#endif

TKSIM_CONNECT_EXPORT TK_RV TK_ConnectDev(const char* readerName, TK_HANDLE* dev) {
    return guarded([&]() -> TK_RV {
        if (readerName == nullptr || dev == nullptr)
            return TK_ERR_INVALID_ARG;
        EventWatcher::instance().ensureWatching();
        ReaderDirectory dir;
        int index = dir.readerIndex(readerName);
        if (index < 0)
            return TK_ERR_NO_READER;
        Slot slot;
        TK_RV rv = dir.readSlot(static_cast<uint32_t>(index), slot);
        if (rv != TK_OK)
            return rv;
        TokenImage image;
        std::map<std::string, uint32_t> faults;
        rv = image.open(slot.tokenPath);
        if (rv == TK_OK)
            rv = image.faults(faults);
        if (rv == TK_OK)
            rv = checkFault(faults, "TK_ConnectDev");
        if (rv != TK_OK)
            return rv;
        DeviceEntry entry;
        entry.reader = static_cast<uint32_t>(index);
        entry.nonce = slot.nonce;
        entry.tokenPath = slot.tokenPath;
        *dev = handles().addDevice(entry);
        return TK_OK;
    });
}

#ifdef TKSIM_WITHOUT_CONNECT
// Keeps the variant's code identical apart from the missing export.
[[maybe_unused]] static auto* const g_connect = &TK_ConnectDev;
#endif

TK_EXPORT TK_RV TK_DisConnectDev(TK_HANDLE dev) {
    return guarded([&]() -> TK_RV {
        EventWatcher::instance().ensureWatching();
        if (handles().device(dev) == nullptr)
            return TK_ERR_INVALID_HANDLE;
        Session s;
        TK_RV rv = resolve(dev, "TK_DisConnectDev", s, true);
        if (rv != TK_OK && rv != TK_ERR_NO_TOKEN && rv != TK_ERR_TOKEN_DAMAGED)
            return rv;
        handles().removeDevice(dev);
        return TK_OK;
    });
}

TK_EXPORT TK_RV TK_EnumContainer(TK_HANDLE handle, char* names, uint32_t* size, uint32_t* count) {
    return guarded([&]() -> TK_RV {
        if (names == nullptr || size == nullptr || count == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        int64_t appId = 0;
        std::vector<TokenContainer> containers;
        TK_RV rv = resolve(handle, "TK_EnumContainer", s);
        if (rv == TK_OK)
            rv = s.effectiveApp(appId);
        if (rv == TK_OK)
            rv = s.image.containers(appId, containers);
        if (rv != TK_OK)
            return rv;
        std::vector<std::string> list;
        for (const TokenContainer& c : containers)
            list.push_back(c.name);
        uint32_t n = static_cast<uint32_t>(list.size());
        *count = n > 0 && s.misreport("container_count") ? n - 1 : n;
        return writeMultiString(list, names, size);
    });
}

TK_EXPORT TK_RV TK_GetContainerParam(TK_HANDLE handle, const char* container, uint32_t* flags) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr || flags == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenContainer found;
        TK_RV rv = resolve(handle, "TK_GetContainerParam", s);
        if (rv == TK_OK)
            rv = findContainer(s, container, found);
        if (rv == TK_OK)
            *flags = found.flags;
        return rv;
    });
}

TK_EXPORT TK_RV TK_DeleteContainer(TK_HANDLE handle, const char* container) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenContainer found;
        TK_RV rv = resolve(handle, "TK_DeleteContainer", s);
        if (rv == TK_OK)
            rv = s.needPin();
        if (rv == TK_OK)
            rv = findContainer(s, container, found);
        if (rv == TK_OK)
            rv = s.image.deleteContainer(found.id);
        return rv;
    });
}

TK_EXPORT TK_RV TK_ReadCert(TK_HANDLE handle, const char* container, uint32_t keyKind,
                            uint8_t* cert, uint32_t* length) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr || length == nullptr || !validKind(keyKind))
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenContainer found;
        std::vector<uint8_t> bytes;
        TK_RV rv = resolve(handle, "TK_ReadCert", s);
        if (rv == TK_OK)
            rv = findContainer(s, container, found);
        if (rv == TK_OK)
            rv = s.image.readCert(found.id, keyKind, bytes);
        if (rv != TK_OK)
            return rv;
        if (cert == nullptr && keyKind == TK_KEY_SIGNATURE && s.misreport("sign_len_zero")) {
            *length = 0;
            return TK_OK;
        }
        if (s.misreport("garbage_cert")) {
            // Same length, but the outer tag is no longer a SEQUENCE.
            for (uint8_t& b : bytes)
                b ^= 0x5A;
        }
        uint32_t need = static_cast<uint32_t>(bytes.size());
        if (cert == nullptr) {
            *length = need;
            return TK_OK;
        }
        if (*length < need) {
            *length = need;
            return TK_ERR_BUFFER_TOO_SMALL;
        }
        std::memcpy(cert, bytes.data(), need);
        *length = need;
        return TK_OK;
    });
}

TK_EXPORT TK_RV TK_VerifyUserPin(TK_HANDLE handle, const char* pin, uint8_t* retriesLeft) {
    return guarded([&]() -> TK_RV {
        if (pin == nullptr || retriesLeft == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TK_RV rv = resolve(handle, "TK_VerifyUserPin", s);
        if (rv != TK_OK)
            return rv;
        std::string secret(pin);
        uint32_t left = 0;
        rv = s.image.verifyPin(secret, left);
        wipe(secret);
        *retriesLeft = static_cast<uint8_t>(std::min<uint32_t>(left, 255));
        s.device->pinVerified = rv == TK_OK;
        return rv;
    });
}

TK_EXPORT TK_RV TK_ChangeUserPin(TK_HANDLE handle, const char* oldPin, const char* newPin,
                                 uint8_t* retriesLeft) {
    return guarded([&]() -> TK_RV {
        if (oldPin == nullptr || newPin == nullptr || retriesLeft == nullptr || *newPin == '\0')
            return TK_ERR_INVALID_ARG;
        Session s;
        TK_RV rv = resolve(handle, "TK_ChangeUserPin", s);
        if (rv != TK_OK)
            return rv;
        std::string oldSecret(oldPin);
        std::string newSecret(newPin);
        uint32_t left = 0;
        rv = s.image.changePin(oldSecret, newSecret, left);
        wipe(oldSecret);
        wipe(newSecret);
        *retriesLeft = static_cast<uint8_t>(std::min<uint32_t>(left, 255));
        s.device->pinVerified = rv == TK_OK;
        return rv;
    });
}

TK_EXPORT TK_RV TK_GetDevInfo(TK_HANDLE handle, uint8_t* info) {
    return guarded([&]() -> TK_RV {
        if (info == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo token;
        TK_RV rv = resolve(handle, "TK_GetDevInfo", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(token);
        if (rv == TK_OK)
            std::memcpy(info, token.devInfo.data(), TK_DEVINFO_LEN);
        return rv;
    });
}

TK_EXPORT TK_RV TK_GetPinChangeTag(TK_HANDLE handle, uint32_t* tag) {
    return guarded([&]() -> TK_RV {
        if (tag == nullptr)
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenInfo token;
        TK_RV rv = resolve(handle, "TK_GetPinChangeTag", s);
        if (rv == TK_OK)
            rv = s.image.readInfo(token);
        if (rv == TK_OK)
            *tag = token.pinChanged ? 1 : 0;
        return rv;
    });
}

TK_EXPORT TK_RV TK_DeleteCert(TK_HANDLE dev, const char* container, uint32_t keyKind) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr || !validKind(keyKind))
            return TK_ERR_INVALID_ARG;
        Session s;
        TokenContainer found;
        TK_RV rv = resolve(dev, "TK_DeleteCert", s);
        if (rv == TK_OK)
            rv = s.needPin();
        if (rv == TK_OK)
            rv = findContainer(s, container, found);
        if (rv == TK_OK)
            rv = s.image.deleteKeyPair(found.id, keyKind);
        return rv;
    });
}

TK_EXPORT TK_RV TK_WritePfx(TK_HANDLE dev, const char* container, uint32_t reserved,
                            const uint8_t* pkcs12, uint32_t length, const char* password) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr || *container == '\0' || reserved != 0 || pkcs12 == nullptr ||
            length == 0)
            return TK_ERR_INVALID_ARG;
        Session s;
        TK_RV rv = resolve(dev, "TK_WritePfx", s);
        if (rv == TK_OK)
            rv = s.needPin();
        if (rv != TK_OK)
            return rv;
        Pkcs12Content content;
        rv = Pkcs12Reader::read(pkcs12, length, password, content);
        TokenContainer target;
        if (rv == TK_OK)
            rv = s.image.ensureContainer(s.appId, container, target);
        if (rv == TK_OK)
            rv = s.image.storeKeyPair(target.id, content.keyKind, content.certificate,
                                      content.privateKey);
        if (!content.privateKey.empty())
            OPENSSL_cleanse(content.privateKey.data(), content.privateKey.size());
        return rv;
    });
}
