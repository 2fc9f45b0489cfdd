// The exported TK_* entries of the virtual token middleware. Every entry
// takes the middleware lock except TK_WaitForDevEvent, which blocks outside
// it so that another thread can keep using the token meanwhile.
#include "EventWatcher.h"
#include "HandleTable.h"
#include "Pkcs12Reader.h"
#include "ReaderCache.h"
#include "ReaderDirectory.h"
#include "SimUtil.h"
#include "TokenImage.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

// The entries get C linkage and default visibility, so they are exported under their plain names.
#define TK_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tksim;

namespace {

// The mutex is allocated once and never destroyed, so no static destructor can tear it down before
// a late call uses it.
std::mutex& lock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Like the lock, the handle table is never destroyed.
HandleTable& handles() {
    static HandleTable* table = new HandleTable();
    return *table;
}

// A handle resolved to its connection and opened token.
struct Session {
    // This holds the device handle even when an application handle was passed in; resolve replaces
    // it with the application's device.
    TK_HANDLE deviceHandle = 0;
    DeviceEntry* device = nullptr;
    int64_t appId = 0;                 // 0 when a device handle was given
    std::shared_ptr<TokenImage> image; // the reader's open image
    // These are the image's switches, keyed "fail.<entry>" or "misreport.<name>" and filled in by
    // resolve.
    std::map<std::string, uint32_t> faults;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The entry's reads were one read transaction; it ends with the entry.
    ~Session() {
        if (image)
            image->endRead();
    }

    // A misreport switch counts only when it is present and non-zero.
    bool misreport(const char* name) const {
        auto it = faults.find(std::string("misreport.") + name);
        return it != faults.end() && it->second != 0;
    }
    // The application a device handle stands for: the token's first one.
    TK_RV effectiveApp(int64_t& appId) {
        // An application handle's own id takes precedence; only a device handle falls back to the
        // first application.
        if (this->appId != 0) {
            appId = this->appId;
            return TK_OK;
        }
        std::vector<TokenApp> apps;
        TK_RV rv = image->applications(apps);
        if (rv != TK_OK)
            return rv;
        if (apps.empty())
            return TK_ERR_NOT_FOUND;
        appId = apps.front().id;
        return TK_OK;
    }
    // The PIN is demanded only when the token's info says so. The verified flag lives on the
    // connection, so all application handles of one device share it.
    TK_RV needPin() {
        TokenInfo info;
        TK_RV rv = image->readInfo(info);
        if (rv != TK_OK)
            return rv;
        return info.pinRequired && !device->pinVerified ? TK_ERR_NEED_USER_PIN : TK_OK;
    }
};

// The value of the "fail.<entry>" switch is returned as the entry's result code.
TK_RV checkFault(const std::map<std::string, uint32_t>& faults, const char* entry) {
    auto it = faults.find(std::string("fail.") + entry);
    return it == faults.end() ? TK_OK : it->second;
}

// The entry's fault switch on the image plugged in the reader. An image that
// cannot be read has no switches: `readRv` says why, for the entries that care.
TK_RV imageFault(const ReaderDirectory& dir, uint32_t index, const Slot& slot, const char* entry,
                 TK_RV& readRv) {
    std::shared_ptr<TokenImage> image;
    std::map<std::string, uint32_t> faults;
    readRv = ReaderCache::instance().image(dir, index, slot, image);
    if (readRv == TK_OK)
        readRv = image->faults(faults);
    // A switch is reported only when the image and its switches could be read; otherwise the entry
    // goes on and readRv carries the reason.
    return readRv == TK_OK ? checkFault(faults, entry) : TK_OK;
}

// Resolves a handle of either kind (unless `deviceOnly`), checks that the
// token it was opened on is still plugged, opens the image and applies the
// entry's fault switch.
TK_RV resolve(TK_HANDLE handle, const char* entry, Session& s, bool deviceOnly = false) {
    // The watcher is started on every resolution, so any entry that takes a handle also starts
    // event watching.
    EventWatcher::instance().ensureWatching();
    s.deviceHandle = handle;
    // With deviceOnly the handle is looked up only among device handles.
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
    ReaderCache& cache = ReaderCache::instance();
    // A different nonce means the token was unplugged since the connection was made, even if the
    // same image was plugged in again, so the handle no longer reaches a token.
    if (cache.readSlot(dir, s.device->reader, slot) != TK_OK || slot.nonce != s.device->nonce)
        return TK_ERR_NO_TOKEN;
    TK_RV rv = cache.image(dir, s.device->reader, slot, s.image);
    if (rv != TK_OK)
        return rv;
    // beginRead is paired with endRead in ~Session. Every later return, including a failing
    // faults() call, still ends the read.
    s.image->beginRead();
    rv = s.image->faults(s.faults);
    if (rv != TK_OK)
        return rv;
    return checkFault(s.faults, entry);
}

// How many connections to tokens that went away stay answerable; the rest are
// dropped when the next connection is made (see HandleTable::pruneGone).
constexpr size_t kKeepGoneConnections = 32;

// Each reader's slot is read at most once per prune, thanks to the nonces cache. A connection
// counts as gone when its nonce differs from the current one. A slot nonce is never empty, so the
// "" recorded for an empty reader never matches.
void forgetGoneConnections(const ReaderDirectory& dir) {
    std::map<uint32_t, std::string> nonces; // reader -> current plug-in ("" when empty)
    handles().pruneGone(
        [&](const DeviceEntry& device) {
            auto it = nonces.find(device.reader);
            if (it == nonces.end()) {
                Slot slot;
                it = nonces
                         .emplace(device.reader, dir.readSlot(device.reader, slot) == TK_OK
                                                     ? slot.nonce
                                                     : std::string())
                         .first;
            }
            return it->second != device.nonce;
        },
        kKeepGoneConnections);
}

// Looks a container up: in the given application, or for a device handle in
// every application (first match).
TK_RV findContainer(Session& s, const char* name, TokenContainer& out) {
    // A null or empty name is refused before the image is consulted. With a device handle, appId
    // is 0.
    if (name == nullptr || *name == '\0')
        return TK_ERR_INVALID_ARG;
    return s.image->findContainer(s.appId, name, out);
}

// The lock is held for the whole body. Any exception, including one from locking, becomes
// TK_ERR_GENERAL.
template <typename F> TK_RV guarded(F body) {
    try {
        std::lock_guard<std::mutex> guard(lock());
        return body();
    } catch (...) {
        // Nothing may unwind into a C caller.
        return TK_ERR_GENERAL;
    }
}

// Entries that change the token want the user PIN verified first.
enum class Pin { NotNeeded, Needed };

// Runs `body` on the resolved session; a handle that does not resolve (or a
// missing PIN) answers before the body sees anything.
template <typename F> TK_RV withSession(TK_HANDLE handle, const char* entry, Pin pin, F body) {
    // The Session outlives the body, so the read transaction covers all of the body's image calls.
    // The PIN is checked only after resolving, so a bad handle reports its own error first.
    Session s;
    TK_RV rv = resolve(handle, entry, s);
    if (rv == TK_OK && pin == Pin::Needed)
        rv = s.needPin();
    return rv == TK_OK ? body(s) : rv;
}

// Runs `body` on the named container of the resolved session.
template <typename F>
TK_RV withContainer(TK_HANDLE handle, const char* entry, Pin pin, const char* name, F body) {
    return withSession(handle, entry, pin, [&](Session& s) -> TK_RV {
        TokenContainer found;
        TK_RV rv = findContainer(s, name, found);
        return rv == TK_OK ? body(s, found) : rv;
    });
}

// Hands the token's info record to `copy` once the handle resolves.
template <typename F> TK_RV withInfo(TK_HANDLE handle, const char* entry, F copy) {
    // copy runs only when readInfo succeeds; its result code is passed through unchanged.
    return withSession(handle, entry, Pin::NotNeeded, [&](Session& s) -> TK_RV {
        TokenInfo info;
        TK_RV rv = s.image->readInfo(info);
        if (rv == TK_OK)
            copy(info);
        return rv;
    });
}

// An entry that answers one field of the info record into `out`.
template <typename T, typename F>
TK_RV infoEntry(TK_HANDLE handle, const char* entry, T* out, F copy) {
    // A null output pointer is refused before the handle is resolved, and with it before any fault
    // switch is applied.
    return guarded([&]() -> TK_RV {
        if (out == nullptr)
            return TK_ERR_INVALID_ARG;
        return withInfo(handle, entry, copy);
    });
}

enum class HandleKind { Device, App };

// Closes a handle. A token that went away still lets go of its handles.
TK_RV release(TK_HANDLE handle, const char* entry, HandleKind kind) {
    // The handle's existence is checked before resolve, so an unknown handle is refused without
    // touching the directory. A missing or damaged token still lets the handle be removed, while
    // any other error, such as a fault switch's code, leaves it open.
    EventWatcher::instance().ensureWatching();
    bool device = kind == HandleKind::Device;
    bool known = device ? handles().device(handle) != nullptr : handles().app(handle) != nullptr;
    if (!known)
        return TK_ERR_INVALID_HANDLE;
    Session s;
    TK_RV rv = resolve(handle, entry, s, device);
    if (rv != TK_OK && rv != TK_ERR_NO_TOKEN && rv != TK_ERR_TOKEN_DAMAGED)
        return rv;
    if (device)
        handles().removeDevice(handle);
    else
        handles().removeApp(handle);
    return TK_OK;
}

// What a PIN check leaves behind: the retries for the caller, and whether the
// connection now counts as verified.
TK_RV pinAnswer(Session& s, TK_RV rv, uint32_t left, uint8_t* retriesLeft) {
    *retriesLeft = static_cast<uint8_t>(std::min<uint32_t>(left, 255));
    // The retries written above are clamped to one byte; 300, for example, becomes 255. Any failed
    // check, including a failed change, clears an earlier verification for the whole connection.
    s.device->pinVerified = rv == TK_OK;
    return rv;
}

// Answers a name list; the count switch makes it report one name too few.
TK_RV answerNames(const Session& s, const char* countSwitch, const std::vector<std::string>& list,
                  char* names, uint32_t* size, uint32_t* count) {
    // Only the count is misreported, and the full list is still written. The n > 0 test keeps an
    // empty list from wrapping around to 0xFFFFFFFF. The count is set even when the buffer turns
    // out too small.
    uint32_t n = static_cast<uint32_t>(list.size());
    *count = n > 0 && s.misreport(countSwitch) ? n - 1 : n;
    return writeMultiString(list, names, size);
}

bool validKind(uint32_t kind) {
    return kind == TK_KEY_EXCHANGE || kind == TK_KEY_SIGNATURE;
}

} // namespace

TK_EXPORT TK_RV TK_GetDevType(TK_HANDLE dev, uint32_t* type) {
    return infoEntry(dev, "TK_GetDevType", type, [&](const TokenInfo& info) { *type = info.type; });
}

// Exactly TK_HWSERIAL_LEN bytes are copied, so the caller's buffer must hold that many.
TK_EXPORT TK_RV TK_GetHWSerial(TK_HANDLE handle, uint8_t* serial) {
    return infoEntry(handle, "TK_GetHWSerial", serial, [&](const TokenInfo& info) {
        std::memcpy(serial, info.hwSerial.data(), TK_HWSERIAL_LEN);
    });
}

TK_EXPORT TK_RV TK_EnumApplication(TK_HANDLE dev, char* names, uint32_t* size, uint32_t* count) {
    return guarded([&]() -> TK_RV {
        if (names == nullptr || size == nullptr || count == nullptr)
            return TK_ERR_INVALID_ARG;
        return withSession(dev, "TK_EnumApplication", Pin::NotNeeded, [&](Session& s) -> TK_RV {
            std::vector<TokenApp> apps;
            TK_RV rv = s.image->applications(apps);
            if (rv != TK_OK)
                return rv;
            std::vector<std::string> list;
            for (const TokenApp& app : apps)
                list.push_back(app.name);
            // The blanked first name makes the multi-string start with a NUL; for example,
            // {"A","B"} becomes "\0B\0\0".
            if (!list.empty() && s.misreport("empty_first_app"))
                list.front().clear();
            return answerNames(s, "app_count", list, names, size, count);
        });
    });
}

TK_EXPORT TK_RV TK_OpenApplication(TK_HANDLE dev, const char* name, TK_HANDLE* app) {
    return guarded([&]() -> TK_RV {
        if (name == nullptr || app == nullptr)
            return TK_ERR_INVALID_ARG;
        return withSession(dev, "TK_OpenApplication", Pin::NotNeeded, [&](Session& s) -> TK_RV {
            std::vector<TokenApp> apps;
            TK_RV rv = s.image->applications(apps);
            if (rv != TK_OK)
                return rv;
            for (const TokenApp& a : apps) {
                // The first application whose name matches exactly wins. The new handle records
                // the connection's device handle, not the handle that was passed in.
                if (a.name == name) {
                    *app = handles().addApp({s.deviceHandle, a.id});
                    return TK_OK;
                }
            }
            return TK_ERR_NOT_FOUND;
        });
    });
}

TK_EXPORT TK_RV TK_CloseApplication(TK_HANDLE app) {
    return guarded([&]() { return release(app, "TK_CloseApplication", HandleKind::App); });
}

TK_EXPORT TK_RV TK_Transmit(TK_HANDLE dev, const uint8_t* command, uint32_t commandLen,
                            uint8_t* response, uint32_t* responseLen) {
    return guarded([&]() -> TK_RV {
        if (command == nullptr || commandLen == 0 || response == nullptr || responseLen == nullptr)
            return TK_ERR_INVALID_ARG;
        // The command bytes are never examined. With fewer than 2 bytes of room, the call reports
        // the need of 2 and fails.
        return withSession(dev, "TK_Transmit", Pin::NotNeeded, [&](Session&) -> TK_RV {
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
    });
}

TK_EXPORT TK_RV TK_ReadLabel(TK_HANDLE app, char* label, uint32_t* length) {
    return guarded([&]() -> TK_RV {
        if (label == nullptr || length == nullptr)
            return TK_ERR_INVALID_ARG;
        // copyText writes up to TK_TEXT_BUFFER bytes whatever *length says on input. On output,
        // *length is the label's byte count without the NUL.
        return withInfo(app, "TK_ReadLabel", [&](const TokenInfo& info) {
            copyText(label, TK_TEXT_BUFFER, info.label);
            *length = static_cast<uint32_t>(std::strlen(label));
        });
    });
}

TK_EXPORT TK_RV TK_WriteLabel(TK_HANDLE dev, const char* label) {
    return guarded([&]() -> TK_RV {
        if (label == nullptr)
            return TK_ERR_INVALID_ARG;
        return withSession(dev, "TK_WriteLabel", Pin::Needed, [&](Session& s) {
            // The label is cut to TK_TEXT_BUFFER-1 bytes on a character boundary, so ReadLabel can
            // later return it whole.
            return s.image->setText("label", cutUtf8(label, TK_TEXT_BUFFER - 1));
        });
    });
}

TK_EXPORT TK_RV TK_GetSerial(TK_HANDLE dev, char* serial) {
    // The serial buffer must hold TK_TEXT_BUFFER bytes, NUL included.
    return infoEntry(dev, "TK_GetSerial", serial,
                     [&](const TokenInfo& info) { copyText(serial, TK_TEXT_BUFFER, info.serial); });
}

TK_EXPORT TK_RV TK_GetTotalSize(TK_HANDLE dev, uint32_t* size) {
    return infoEntry(dev, "TK_GetTotalSize", size,
                     [&](const TokenInfo& info) { *size = info.totalSize; });
}

TK_EXPORT TK_RV TK_GetFreeSize(TK_HANDLE dev, uint32_t* size) {
    return infoEntry(dev, "TK_GetFreeSize", size,
                     [&](const TokenInfo& info) { *size = info.freeSize; });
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
            TK_RV readRv = TK_OK;
            if (ReaderCache::instance().readSlot(dir, i, slot) == TK_OK) {
                TK_RV rv = imageFault(dir, i, slot, "TK_ListReaders", readRv);
                if (rv != TK_OK)
                    return rv;
            }
        }
        // All configured readers are listed, whether plugged or not.
        std::vector<std::string> list = dir.readerNames();
        *count = static_cast<uint32_t>(list.size());
        return writeMultiString(list, names, size);
    });
}

// There is no guarded() here, so no lock is held while waiting; exceptions are still caught before
// they reach the C caller.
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
        const uint32_t reader = static_cast<uint32_t>(index);
        // Any slot failure, whether empty or damaged, is answered as state 0 with TK_OK.
        if (ReaderCache::instance().readSlot(dir, reader, slot) != TK_OK) {
            *state = 0;
            return TK_OK;
        }
        TK_RV readRv = TK_OK;
        TK_RV rv = imageFault(dir, reader, slot, "TK_GetDevState", readRv);
        if (rv != TK_OK)
            return rv;
        // Present even when the image is damaged: connecting then tells why.
        *state = TK_STATE_PRESENT;
        return TK_OK;
    });
}

#ifdef TKSIM_WITHOUT_CONNECT
// In this variant, TK_ConnectDev gets internal linkage and is not exported.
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
        const uint32_t reader = static_cast<uint32_t>(index);
        // For an empty or damaged reader, readSlot's own code is returned.
        TK_RV rv = ReaderCache::instance().readSlot(dir, reader, slot);
        if (rv != TK_OK)
            return rv;
        TK_RV readRv = TK_OK;
        rv = imageFault(dir, reader, slot, "TK_ConnectDev", readRv);
        // A read failure of the image is reported before the fault switch, because imageFault
        // applies no switch to an image it cannot read.
        if (readRv != TK_OK)
            return readRv;
        if (rv != TK_OK)
            return rv;
        // Stale connections are pruned before the new handle is added, which keeps the table
        // bounded by kKeepGoneConnections.
        forgetGoneConnections(dir);
        DeviceEntry entry;
        entry.reader = static_cast<uint32_t>(index);
        // The nonce is what resolve later compares, to notice that this plug-in has ended.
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
    return guarded([&]() { return release(dev, "TK_DisConnectDev", HandleKind::Device); });
}

TK_EXPORT TK_RV TK_EnumContainer(TK_HANDLE handle, char* names, uint32_t* size, uint32_t* count) {
    return guarded([&]() -> TK_RV {
        if (names == nullptr || size == nullptr || count == nullptr)
            return TK_ERR_INVALID_ARG;
        return withSession(handle, "TK_EnumContainer", Pin::NotNeeded, [&](Session& s) -> TK_RV {
            int64_t appId = 0;
            std::vector<TokenContainer> containers;
            // Unlike findContainer, a device handle lists only the first application's containers
            // here.
            TK_RV rv = s.effectiveApp(appId);
            if (rv == TK_OK)
                rv = s.image->containers(appId, containers);
            if (rv != TK_OK)
                return rv;
            std::vector<std::string> list;
            for (const TokenContainer& c : containers)
                list.push_back(c.name);
            return answerNames(s, "container_count", list, names, size, count);
        });
    });
}

TK_EXPORT TK_RV TK_GetContainerParam(TK_HANDLE handle, const char* container, uint32_t* flags) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr || flags == nullptr)
            return TK_ERR_INVALID_ARG;
        return withContainer(handle, "TK_GetContainerParam", Pin::NotNeeded, container,
                             [&](Session&, const TokenContainer& found) -> TK_RV {
                                 *flags = found.flags;
                                 return TK_OK;
                             });
    });
}

TK_EXPORT TK_RV TK_DeleteContainer(TK_HANDLE handle, const char* container) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr)
            return TK_ERR_INVALID_ARG;
        return withContainer(handle, "TK_DeleteContainer", Pin::Needed, container,
                             [](Session& s, const TokenContainer& found) {
                                 return s.image->deleteContainer(found.id);
                             });
    });
}

TK_EXPORT TK_RV TK_ReadCert(TK_HANDLE handle, const char* container, uint32_t keyKind,
                            uint8_t* cert, uint32_t* length) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr || length == nullptr || !validKind(keyKind))
            return TK_ERR_INVALID_ARG;
        return withContainer(handle, "TK_ReadCert", Pin::NotNeeded, container,
                             [&](Session& s, const TokenContainer& found) -> TK_RV {
                                 std::vector<uint8_t> bytes;
                                 TK_RV rv = s.image->readCert(found.id, keyKind, bytes);
                                 if (rv != TK_OK)
                                     return rv;
                                 // With sign_len_zero, only the length query for a signature
                                 // certificate reports 0; a real read still returns the bytes.
                                 if (cert == nullptr && keyKind == TK_KEY_SIGNATURE &&
                                     s.misreport("sign_len_zero")) {
                                     *length = 0;
                                     return TK_OK;
                                 }
                                 // For example, a DER certificate starting with 0x30 starts with
                                 // 0x30 ^ 0x5A = 0x6A after this.
                                 if (s.misreport("garbage_cert")) {
                                     // Same length, but the outer tag is no longer a SEQUENCE.
                                     for (uint8_t& b : bytes)
                                         b ^= 0x5A;
                                 }
                                 uint32_t need = static_cast<uint32_t>(bytes.size());
                                 // A null buffer turns the call into a length query. A buffer that
                                 // is too small gets the need and TK_ERR_BUFFER_TOO_SMALL.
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
    });
}

TK_EXPORT TK_RV TK_VerifyUserPin(TK_HANDLE handle, const char* pin, uint8_t* retriesLeft) {
    return guarded([&]() -> TK_RV {
        if (pin == nullptr || retriesLeft == nullptr)
            return TK_ERR_INVALID_ARG;
        return withSession(handle, "TK_VerifyUserPin", Pin::NotNeeded, [&](Session& s) {
            // The PIN is copied into a string so that wipe can clear this copy; the caller's
            // buffer is left as it is.
            std::string secret(pin);
            uint32_t left = 0;
            TK_RV rv = s.image->verifyPin(secret, left);
            wipe(secret);
            return pinAnswer(s, rv, left, retriesLeft);
        });
    });
}

TK_EXPORT TK_RV TK_ChangeUserPin(TK_HANDLE handle, const char* oldPin, const char* newPin,
                                 uint8_t* retriesLeft) {
    return guarded([&]() -> TK_RV {
        // An empty new PIN is refused, while an empty old PIN is passed on for the image to judge.
        if (oldPin == nullptr || newPin == nullptr || retriesLeft == nullptr || *newPin == '\0')
            return TK_ERR_INVALID_ARG;
        return withSession(handle, "TK_ChangeUserPin", Pin::NotNeeded, [&](Session& s) {
            std::string oldSecret(oldPin);
            std::string newSecret(newPin);
            uint32_t left = 0;
            TK_RV rv = s.image->changePin(oldSecret, newSecret, left);
            wipe(oldSecret);
            wipe(newSecret);
            return pinAnswer(s, rv, left, retriesLeft);
        });
    });
}

TK_EXPORT TK_RV TK_GetDevInfo(TK_HANDLE handle, uint8_t* info) {
    return infoEntry(handle, "TK_GetDevInfo", info, [&](const TokenInfo& token) {
        // Exactly TK_DEVINFO_LEN bytes are copied into the caller's buffer.
        std::memcpy(info, token.devInfo.data(), TK_DEVINFO_LEN);
    });
}

TK_EXPORT TK_RV TK_GetPinChangeTag(TK_HANDLE handle, uint32_t* tag) {
    // The tag is 1 once the token records a PIN change, and 0 otherwise.
    return infoEntry(handle, "TK_GetPinChangeTag", tag,
                     [&](const TokenInfo& token) { *tag = token.pinChanged ? 1 : 0; });
}

TK_EXPORT TK_RV TK_DeleteCert(TK_HANDLE dev, const char* container, uint32_t keyKind) {
    return guarded([&]() -> TK_RV {
        if (container == nullptr || !validKind(keyKind))
            return TK_ERR_INVALID_ARG;
        return withContainer(dev, "TK_DeleteCert", Pin::Needed, container,
                             [&](Session& s, const TokenContainer& found) {
                                 return s.image->deleteKeyPair(found.id, keyKind);
                             });
    });
}

TK_EXPORT TK_RV TK_WritePfx(TK_HANDLE dev, const char* container, uint32_t reserved,
                            const uint8_t* pkcs12, uint32_t length, const char* password) {
    return guarded([&]() -> TK_RV {
        // The reserved argument must be 0. The password may be null; it goes unchanged to
        // Pkcs12Reader::read.
        if (container == nullptr || *container == '\0' || reserved != 0 || pkcs12 == nullptr ||
            length == 0)
            return TK_ERR_INVALID_ARG;
        return withSession(dev, "TK_WritePfx", Pin::Needed, [&](Session& s) {
            Pkcs12Content content;
            // The PKCS#12 data is parsed before the container is ensured, so a bad file or
            // password creates no container. The private key is cleansed on every path, including
            // failure.
            TK_RV rv = Pkcs12Reader::read(pkcs12, length, password, content);
            TokenContainer target;
            if (rv == TK_OK)
                rv = s.image->ensureContainer(s.appId, container, target);
            if (rv == TK_OK)
                rv = s.image->storeKeyPair(target.id, content.keyKind, content.certificate,
                                           content.privateKey);
            if (!content.privateKey.empty())
                OPENSSL_cleanse(content.privateKey.data(), content.privateKey.size());
            return rv;
        });
    });
}

// The set-up check's view of the virtual middleware: where its readers live and
// what is plugged into each, one finding per line.
TK_EXPORT int TKX_Diagnose(char* buffer, unsigned int* length) {
    // Slots are read directly rather than through the cache, and no fault switch or watcher is
    // involved. Any failure other than a damaged entry is shown as "empty".
    return static_cast<int>(guarded([&]() -> TK_RV {
        if (buffer == nullptr || length == nullptr)
            return TK_ERR_INVALID_ARG;
        ReaderDirectory dir;
        std::error_code ec;
        // The error_code overload does not throw; when the check fails, the folder is reported as
        // not made yet.
        std::string text =
            "virtual token middleware; reader folder " + dir.path() +
            (std::filesystem::is_directory(dir.path(), ec) ? "" : " (not made yet)") + "\n";
        for (uint32_t i = 0; i < dir.readerCount(); ++i) {
            Slot slot;
            const TK_RV rv = dir.readSlot(i, slot);
            text += ReaderDirectory::readerName(i) + ": ";
            text += rv == TK_OK ? "token file " + slot.tokenPath
                    : rv == TK_ERR_TOKEN_DAMAGED
                        ? "ignored: its entry is no slot of tksim (a link, "
                          "FIFO, device, folder or oversized file)"
                        : "empty";
            text += "\n";
        }
        // The need counts the terminating NUL; a buffer that is too small gets the need and
        // TK_ERR_BUFFER_TOO_SMALL.
        const size_t need = text.size() + 1;
        if (need > *length) {
            *length = static_cast<unsigned int>(need);
            return TK_ERR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, text.c_str(), need);
        *length = static_cast<unsigned int>(need);
        return TK_OK;
    }));
}
