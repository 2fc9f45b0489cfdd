// The TK_* entries over a PKCS #11 module. Mapping table: README.md.
#include "Connections.h"
#include "ContainerList.h"
#include "P11Module.h"
#include "P11Util.h"
#include "Pkcs12Writer.h"
#include "SlotReaders.h"
#include "TkApi.h"

#include <p11-kit/uri.h>

#include <openssl/sha.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tkp11;

// Gives each entry C linkage and default visibility, so the shared library exports it under its
// plain name.
#define TK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The one application of every token.
const char kApplication[] = "PKCS11";

// Retries shown when the token raises none of its PIN warning flags: the
// module does not tell the count, only that it is not low.
constexpr uint8_t kRetriesNotLow = 3;

// Everything an entry on a connection needs, under the entries' lock.
struct Call {
    // The module's function list for this call; null only when the constructor stopped early with
    // TK_ERR_GENERAL.
    CK_FUNCTION_LIST* f = nullptr;
    // The resolved connection; set only when rv is TK_OK, and session(), slot() and fail()
    // dereference it, so they may be used only after rv is checked.
    Connection* device = nullptr;
    // TK_OK, or the status every entry returns at once without touching device.
    TK_RV rv = TK_OK;
    // This handle's listing answered "buffer too small" in the entry just before.
    bool listingRetry = false;
    // Declared last, yet it is still acquired before the constructor body runs, so each step below
    // and the rest of the entry run under the entries' lock.
    std::unique_lock<std::mutex> lock;

    // Order matters: the watch baseline is taken first, then any slots whose token went are handed
    // to Connections, and only then is the handle resolved, so resolution happens after those
    // removals are recorded.
    explicit Call(TK_HANDLE handle) : lock(Connections::instance().mutex()) {
        f = P11Module::instance().functions();
        if (f == nullptr) {
            rv = TK_ERR_GENERAL;
            return;
        }
        SlotReaders::instance().startWatch(f);
        Connections::instance().slotsRemoved(SlotReaders::instance().takeRemovedSlots());
        rv = Connections::instance().resolve(f, handle, &device);
        if (rv == TK_OK) {
            // The marker lives on the token and is cleared by every call that resolves to it.
            // Example: a listing on handle 5 sets it to 5; the next call on handle 5 sees true. A
            // call on another handle in between clears it, so that later call lists afresh.
            listingRetry = device->token->listingRetry == handle;
            device->token->listingRetry = 0;
        }
    }
    // The session and slot belong to the token the connection shares, not to the connection.
    CK_SESSION_HANDLE session() const { return device->token->session; }
    CK_SLOT_ID slot() const { return device->token->slot; }
    // A module status of this call: logged with the entry, mapped, and a token
    // that left marks the connection dead.
    TK_RV fail(const char* what, CK_RV ck) {
        // Every module failure is logged here with its status name, so callers that use fail need
        // no log of their own.
        logLine("%s failed: %s", what, rvName(ck).c_str());
        // Only a status that maps to TK_ERR_NO_TOKEN marks the token dead; any other status leaves
        // the connection usable.
        const TK_RV mapped = mapRv(ck);
        if (mapped == TK_ERR_NO_TOKEN)
            device->token->dead = true;
        return mapped;
    }
};

// Asks the module each time, with no caching; rv carries the module status for the caller's
// fail().
bool tokenInfo(const Call& c, CK_TOKEN_INFO& info, CK_RV& rv) {
    rv = c.f->C_GetTokenInfo(c.slot(), &info);
    return rv == CKR_OK;
}

// The flags are checked from worst to mildest, so a locked PIN wins over the others. Example:
// CKF_USER_PIN_COUNT_LOW alone gives 2; no flag gives kRetriesNotLow, 3.
uint8_t retriesFrom(CK_FLAGS flags) {
    if (flags & CKF_USER_PIN_LOCKED)
        return 0;
    if (flags & CKF_USER_PIN_FINAL_TRY)
        return 1;
    if (flags & CKF_USER_PIN_COUNT_LOW)
        return 2;
    return kRetriesNotLow;
}

uint8_t currentRetries(const Call& c) {
    CK_TOKEN_INFO info = {};
    CK_RV rv = CKR_OK;
    // A failed token query is reported as 0 retries left, not as an error.
    return tokenInfo(c, info, rv) ? retriesFrom(info.flags) : 0;
}

// How long a container list read from the token serves later calls. A listing
// reads afresh (unless it is the retry of one that found the buffer too small);
// flags, certificate and URI reads that follow it within this time use what it
// read, and a name not found there is looked for again.
constexpr auto kContainersKept = std::chrono::seconds(2);

// The token's containers, sorted by name: the last reading when `fresh` is false
// and it is recent, else read now. The list stays the token's until the next
// reading; callers copy what they keep beyond the entry.
TK_RV containers(Call& c, const std::vector<Container>*& list, bool fresh) {
    // The list pointer is set before any early return, so callers get the cached vector even when
    // it is reused.
    TokenSession& token = *c.device->token;
    list = &token.containers;
    // Example: a reading at t=0 serves a non-fresh call at t=1.5 s; at t=2.5 s, or whenever fresh
    // is true, the token is read again.
    if (!fresh && token.containersRead &&
        std::chrono::steady_clock::now() - token.readAt < kContainersKept)
        return TK_OK;
    CK_RV rv = CKR_OK;
    // Both flags drop before the read, so a failed read leaves no reading marked valid and no
    // token information tied to it.
    token.containersRead = false;
    token.infoRead = false;
    if (!readContainers(c.f, c.session(), token.containers, rv))
        return c.fail("reading the token's objects", rv);
    // The time is taken after the read finishes, so the two seconds count from when the list was
    // complete.
    token.readAt = std::chrono::steady_clock::now();
    token.containersRead = true;
    return TK_OK;
}

// The objects changed (a write, or a login that shows private keys).
void forgetContainers(Call& c) {
    // Only the flags change; the vector stays as it is, so pointers already taken stay usable
    // until the next reading replaces its contents.
    c.device->token->containersRead = false;
    c.device->token->infoRead = false;
}

// The container of that name in the last reading, else in a new one. The
// pointer serves until the next reading.
TK_RV findContainer(Call& c, const char* name, const Container*& out) {
    // A null name is rejected before any token read.
    if (name == nullptr)
        return TK_ERR_INVALID_ARG;
    // First the cached reading, then a forced one. A name that is absent therefore costs two reads
    // when the cache was already stale, because both passes then read the token.
    for (bool fresh : {false, true}) {
        const std::vector<Container>* list = nullptr;
        const TK_RV rv = containers(c, list, fresh);
        if (rv != TK_OK)
            return rv;
        // The list is sorted by name: the first of that name, as a scan would find.
        auto it = std::lower_bound(list->begin(), list->end(), name,
                                   [](const Container& k, const char* n) { return k.name < n; });
        // lower_bound only gives a position; the equality test tells a match from the next larger
        // name.
        if (it != list->end() && it->name == name) {
            out = &*it;
            return TK_OK;
        }
    }
    return TK_ERR_NOT_FOUND;
}

// Writes demand a verified PIN on this connection, whatever the module allows.
TK_RV needVerified(const Call& c) {
    // The flag is per connection and is set only by a successful login(); the module's own session
    // state is not consulted.
    return c.device->verified ? TK_OK : TK_ERR_NEED_USER_PIN;
}

// Sums the public and private memory figures. With total set, it uses the totals in kilobytes;
// otherwise the free figures in bytes.
TK_RV sizeOf(TK_HANDLE dev, uint32_t* size, bool total) {
    if (size == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    CK_TOKEN_INFO info = {};
    CK_RV rv = CKR_OK;
    if (!tokenInfo(c, info, rv))
        return c.fail("C_GetTokenInfo", rv);
    // Index 0 is public memory, index 1 private; the flag picks totals or free figures for both at
    // once.
    const CK_ULONG parts[2] = {total ? info.ulTotalPublicMemory : info.ulFreePublicMemory,
                               total ? info.ulTotalPrivateMemory : info.ulFreePrivateMemory};
    unsigned long long sum = 0;
    bool known = false;
    // Figures the module marks unavailable or infinite are skipped. Example: total public 65536
    // and private unavailable gives 65536, then 64 after the division below.
    for (CK_ULONG part : parts) {
        if (part == CK_UNAVAILABLE_INFORMATION || part == CK_EFFECTIVELY_INFINITE)
            continue;
        sum += part;
        known = true;
    }
    // Known stays false only when both figures were skipped, so one usable figure is enough to
    // report.
    if (!known)
        return TK_ERR_NOT_FOUND; // shown as unknown
    // The total in kilobytes, the free room in bytes: the device page's units.
    if (total)
        sum /= 1024;
    *size = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    // Sums past 32 bits have already been clamped to 0xFFFFFFFF above.
    return TK_OK;
}

// pin must not be null; strlen measures it and the terminator is not passed to the module.
TK_RV login(Call& c, const char* pin, uint8_t* retriesLeft) {
    const CK_ULONG length = static_cast<CK_ULONG>(std::strlen(pin));
    CK_UTF8CHAR_PTR bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
    // The const_cast exists only to fit the PKCS #11 pointer type.
    CK_RV rv = c.f->C_Login(c.session(), CKU_USER, bytes, length);
    // The module keeps one login per token across sessions, so a login made on another connection
    // shows up here.
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // Logged in already (another connection verified): the PIN given now
        // is still checked, so a wrong one cannot pass.
        c.f->C_Logout(c.session());
        // The logout ended the token's login for every connection, so Connections is told before
        // the new attempt.
        Connections::instance().forgetVerified(c.device->token);
        // This second result, not the first, decides everything below.
        rv = c.f->C_Login(c.session(), CKU_USER, bytes, length);
    }
    // Read after the attempt, so the count includes the effect of this try.
    if (retriesLeft != nullptr)
        *retriesLeft = currentRetries(c);
    // Done whatever the outcome: a login or logout changes which private objects the next reading
    // can see.
    forgetContainers(c);
    if (rv == CKR_OK) {
        c.device->verified = true;
        return TK_OK;
    }
    c.device->verified = false;
    // A locked status forces 0, even when the token flags read just above said otherwise.
    if (rv == CKR_PIN_LOCKED && retriesLeft != nullptr)
        *retriesLeft = 0;
    // A wrong or locked PIN is an expected answer, so it is neither logged nor allowed to mark the
    // token dead; every other status goes through fail().
    if (rv != CKR_PIN_INCORRECT && rv != CKR_PIN_LOCKED)
        return c.fail("C_Login", rv);
    // Wrong and locked PINs are still mapped, so the caller can tell them apart.
    return mapRv(rv);
}

// The token's information as of the last reading, asked once per reading.
bool readingTokenInfo(Call& c, CK_TOKEN_INFO& info, CK_RV& rv) {
    // The cache lives on the token, so every connection to it shares it.
    TokenSession& token = *c.device->token;
    if (!token.infoRead) {
        if (!tokenInfo(c, token.info, rv))
            return false;
        // Tying infoRead to containersRead keeps the information from outliving the reading it
        // goes with.
        token.infoRead = token.containersRead;
    }
    info = token.info;
    return true;
}

// The label is the certificate's own, as the reading found it.
std::string certUri(Call& c, const Container& k, uint32_t kind, CK_RV& rv) {
    CK_TOKEN_INFO info = {};
    if (!readingTokenInfo(c, info, rv))
        return {};
    // The URI names the token through its full token information, then the object by class, and by
    // ID and label when the reading has them.
    P11KitUri* uri = p11_kit_uri_new();
    // Fills the URI's own token-information block, so every token field in info can appear in the
    // formatted text.
    std::memcpy(p11_kit_uri_get_token_info(uri), &info, sizeof info);
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE classAttr = {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls};
    p11_kit_uri_set_attribute(uri, &classAttr);
    // An empty ID or label is left out, so the URI does not match on an empty attribute.
    if (!k.id.empty()) {
        CK_ATTRIBUTE id = {CKA_ID, const_cast<uint8_t*>(k.id.data()), k.id.size()};
        p11_kit_uri_set_attribute(uri, &id);
    }
    // certLabel is indexed by key kind, as cert and certDer are elsewhere, so each kind carries
    // its own label.
    if (!k.certLabel[kind].empty()) {
        CK_ATTRIBUTE a = {CKA_LABEL, const_cast<uint8_t*>(k.certLabel[kind].data()),
                          k.certLabel[kind].size()};
        p11_kit_uri_set_attribute(uri, &a);
    }
    char* text = nullptr;
    std::string out;
    // On a formatting failure out stays empty, and the caller reads an empty result as a failure.
    if (p11_kit_uri_format(uri, P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text) == P11_KIT_URI_OK &&
        text != nullptr)
        out = text;
    // text is null here when formatting failed, and free accepts that.
    std::free(text);
    p11_kit_uri_free(uri);
    return out;
}

// Checks only whether something accepts a connection on the pcscd socket; nothing is sent, and the
// socket is closed at once.
bool pcscdReachable() {
    const char* env = std::getenv("PCSCLITE_CSOCK_NAME");
    // An empty PCSCLITE_CSOCK_NAME counts as unset, so the default path is used.
    const std::string path = env != nullptr && *env != '\0' ? env : "/run/pcscd/pcscd.comm";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so the path stays terminated; a
    // longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

// No handle is involved, so the entry takes the lock itself rather than through Call.
TK_EXPORT TK_RV TK_ListReaders(char* names, uint32_t* size, uint32_t* count) {
    if (names == nullptr || size == nullptr || count == nullptr)
        return TK_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(Connections::instance().mutex());
    CK_FUNCTION_LIST* f = P11Module::instance().functions();
    if (f == nullptr)
        return TK_ERR_GENERAL;
    SlotReaders::instance().startWatch(f);
    std::vector<Reader> readers;
    CK_RV rv = CKR_OK;
    if (!SlotReaders::instance().scan(f, readers, &rv))
        return mapRv(rv) == TK_ERR_NO_TOKEN ? TK_ERR_GENERAL : mapRv(rv);
    std::vector<std::string> list;
    for (const Reader& r : readers)
        list.push_back(r.name);
    // The readers are named in the order scan returned them.
    return putMultiString(list, names, size, count);
}

// State is TK_STATE_PRESENT or 0, and 0 also covers a slot whose token is not initialised.
TK_EXPORT TK_RV TK_GetDevState(const char* readerName, uint32_t* state) {
    if (readerName == nullptr || state == nullptr)
        return TK_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(Connections::instance().mutex());
    CK_FUNCTION_LIST* f = P11Module::instance().functions();
    if (f == nullptr)
        return TK_ERR_GENERAL;
    SlotReaders::instance().startWatch(f);
    Reader r;
    CK_RV rv = CKR_OK;
    // find reports false with CKR_OK for an unknown name, and with a module status on failure; the
    // status tells the two apart.
    if (!SlotReaders::instance().find(f, readerName, r, &rv))
        return rv == CKR_OK ? TK_ERR_NO_READER : TK_ERR_GENERAL;
    *state = r.present ? TK_STATE_PRESENT : 0;
    return TK_OK;
}

// The entries' lock is not taken here, because wait blocks and would hold back every other entry.
TK_EXPORT TK_RV TK_WaitForDevEvent(char* readerName, uint32_t* size, uint32_t* event) {
    if (readerName == nullptr || size == nullptr || event == nullptr)
        return TK_ERR_INVALID_ARG;
    CK_FUNCTION_LIST* f = P11Module::instance().functions();
    if (f == nullptr) {
        // No module: the caller's next attempt comes no sooner than this.
        sleep(1);
        return TK_ERR_GENERAL;
    }
    std::string name;
    uint32_t code = 0;
    bool tooSmall = false;
    // *size is the caller's buffer capacity, passed in before it is overwritten below.
    const CK_RV rv = SlotReaders::instance().wait(f, name, code, *size, tooSmall);
    if (rv != CKR_OK) {
        sleep(1);
        return TK_ERR_GENERAL;
    }
    // The event stays queued, and the size needed includes the terminator. Example: a reader name
    // of 6 characters reports 7.
    if (tooSmall) {
        *size = static_cast<uint32_t>(name.size() + 1);
        return TK_ERR_BUFFER_TOO_SMALL;
    }
    // Copies the name with its terminator; wait has already checked that it fits the capacity.
    std::memcpy(readerName, name.c_str(), name.size() + 1);
    *size = static_cast<uint32_t>(name.size() + 1);
    *event = code;
    return TK_OK;
}

// Connects only a reader whose slot holds an initialised token; a known reader without one gives
// TK_ERR_NO_TOKEN.
TK_EXPORT TK_RV TK_ConnectDev(const char* readerName, TK_HANDLE* dev) {
    if (readerName == nullptr || dev == nullptr)
        return TK_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(Connections::instance().mutex());
    CK_FUNCTION_LIST* f = P11Module::instance().functions();
    if (f == nullptr)
        return TK_ERR_GENERAL;
    SlotReaders::instance().startWatch(f);
    // Removed slots are handed over before connecting, as Call does.
    Connections::instance().slotsRemoved(SlotReaders::instance().takeRemovedSlots());
    Reader r;
    CK_RV rv = CKR_OK;
    if (!SlotReaders::instance().find(f, readerName, r, &rv))
        return rv == CKR_OK ? TK_ERR_NO_READER : TK_ERR_GENERAL;
    if (!r.present)
        return TK_ERR_NO_TOKEN;
    return Connections::instance().connect(f, r.slot, dev);
}

// The handle is passed to disconnect without resolving it first.
TK_EXPORT TK_RV TK_DisConnectDev(TK_HANDLE dev) {
    std::lock_guard<std::mutex> lock(Connections::instance().mutex());
    CK_FUNCTION_LIST* f = P11Module::instance().functions();
    if (f == nullptr)
        return TK_ERR_GENERAL;
    return Connections::instance().disconnect(f, dev);
}

// Every token lists exactly one application, kApplication.
TK_EXPORT TK_RV TK_EnumApplication(TK_HANDLE dev, char* names, uint32_t* size, uint32_t* count) {
    if (names == nullptr || size == nullptr || count == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    return putMultiString({kApplication}, names, size, count);
}

// The call checks the device handle; only kApplication's exact name opens an application.
TK_EXPORT TK_RV TK_OpenApplication(TK_HANDLE dev, const char* name, TK_HANDLE* app) {
    if (name == nullptr || app == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    if (std::strcmp(name, kApplication) != 0)
        return TK_ERR_NOT_FOUND;
    return Connections::instance().openApplication(dev, app);
}

// Needs neither the module nor a resolved device, only the lock.
TK_EXPORT TK_RV TK_CloseApplication(TK_HANDLE app) {
    std::lock_guard<std::mutex> lock(Connections::instance().mutex());
    return Connections::instance().closeApplication(app);
}

TK_EXPORT TK_RV TK_GetDevType(TK_HANDLE dev, uint32_t* type) {
    if (type == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    // PKCS #11 knows no device types: the page shows the unknown type.
    *type = 0;
    return TK_OK;
}

// Example: the serial text "0011223344556677" gives the bytes 00 11 22 33 44 55 66 77.
TK_EXPORT TK_RV TK_GetHWSerial(TK_HANDLE handle, uint8_t* serial) {
    if (serial == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    CK_TOKEN_INFO info = {};
    CK_RV rv = CKR_OK;
    if (!tokenInfo(c, info, rv))
        return c.fail("C_GetTokenInfo", rv);
    // A serial of 16 hex digits is the 8 bytes; any other serial is hashed
    // with maker and model into 8 stable bytes.
    const std::string text = fieldText(info.serialNumber, sizeof info.serialNumber);
    // Both tests must pass; a 16-character serial with any non-hex character takes the hashed
    // path.
    if (text.size() == 16 &&
        text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        for (size_t i = 0; i < 8; ++i)
            serial[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
        return TK_OK;
    }
    // The newline separators keep, for example, maker "AB" with model "C" apart from maker "A"
    // with model "BC".
    const std::string all = fieldText(info.manufacturerID, sizeof info.manufacturerID) + "\n" +
                            fieldText(info.model, sizeof info.model) + "\n" + text;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(all.data()), all.size(), digest);
    // The first TK_HWSERIAL_LEN bytes of the SHA-256 digest stay the same for the same maker,
    // model and serial.
    std::memcpy(serial, digest, TK_HWSERIAL_LEN);
    return TK_OK;
}

// The command is checked for presence but never read.
TK_EXPORT TK_RV TK_Transmit(TK_HANDLE dev, const uint8_t* command, uint32_t commandLen,
                            uint8_t* response, uint32_t* responseLen) {
    if (command == nullptr || commandLen == 0 || response == nullptr || responseLen == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    // PKCS #11 passes no APDUs: every command is an unsupported instruction.
    if (*responseLen < 2) {
        *responseLen = 2;
        return TK_ERR_BUFFER_TOO_SMALL;
    }
    // 6D00 is the ISO 7816 status word for an instruction that is not supported.
    response[0] = 0x6D;
    response[1] = 0x00;
    *responseLen = 2;
    return TK_OK;
}

// *length receives the label's length without the terminator, while the copy includes the
// terminator.
TK_EXPORT TK_RV TK_ReadLabel(TK_HANDLE app, char* label, uint32_t* length) {
    if (label == nullptr || length == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(app);
    if (c.rv != TK_OK)
        return c.rv;
    CK_TOKEN_INFO info = {};
    CK_RV rv = CKR_OK;
    if (!tokenInfo(c, info, rv))
        return c.fail("C_GetTokenInfo", rv);
    // fieldText turns the fixed-width label field into text.
    const std::string text = fieldText(info.label, sizeof info.label);
    std::memcpy(label, text.c_str(), text.size() + 1);
    *length = static_cast<uint32_t>(text.size());
    return TK_OK;
}

// The PIN check comes first, so an unverified caller gets TK_ERR_NEED_USER_PIN, not
// TK_ERR_NOT_SUPPORTED.
TK_EXPORT TK_RV TK_WriteLabel(TK_HANDLE dev, const char* label) {
    if (label == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    if (needVerified(c) != TK_OK)
        return TK_ERR_NEED_USER_PIN;
    // The only label change PKCS #11 has is C_InitToken, which wipes the token.
    logLine("the token label cannot be changed over PKCS #11");
    return TK_ERR_NOT_SUPPORTED;
}

TK_EXPORT TK_RV TK_GetSerial(TK_HANDLE dev, char* serial) {
    if (serial == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    CK_TOKEN_INFO info = {};
    CK_RV rv = CKR_OK;
    if (!tokenInfo(c, info, rv))
        return c.fail("C_GetTokenInfo", rv);
    // The serial is returned as text, unlike TK_GetHWSerial's bytes.
    const std::string text = fieldText(info.serialNumber, sizeof info.serialNumber);
    std::memcpy(serial, text.c_str(), text.size() + 1);
    return TK_OK;
}

TK_EXPORT TK_RV TK_GetTotalSize(TK_HANDLE dev, uint32_t* size) {
    return sizeOf(dev, size, true);
}

TK_EXPORT TK_RV TK_GetFreeSize(TK_HANDLE dev, uint32_t* size) {
    return sizeOf(dev, size, false);
}

// The block is zeroed first, so byte 1 and the type field read 0, and names shorter than 32 bytes
// are zero-padded.
TK_EXPORT TK_RV TK_GetDevInfo(TK_HANDLE handle, uint8_t* block) {
    if (block == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    CK_TOKEN_INFO info = {};
    CK_RV rv = CKR_OK;
    if (!tokenInfo(c, info, rv))
        return c.fail("C_GetTokenInfo", rv);
    // Format 1: version, 0, maker (32 bytes), model (32 bytes), type.
    std::memset(block, 0, TK_DEVINFO_LEN);
    block[0] = 1;
    const std::string maker = fieldText(info.manufacturerID, sizeof info.manufacturerID);
    const std::string model = fieldText(info.model, sizeof info.model);
    // Maker goes at offset 2 and model at offset 34, each cut to 32 bytes and not terminated when
    // it fills the field.
    std::memcpy(block + 2, maker.data(), std::min<size_t>(maker.size(), 32));
    std::memcpy(block + 34, model.data(), std::min<size_t>(model.size(), 32));
    return TK_OK;
}

TK_EXPORT TK_RV TK_GetPinChangeTag(TK_HANDLE handle, uint32_t* tag) {
    if (tag == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    // PKCS #11 keeps no record of a change; the tag stays 0.
    *tag = 0;
    return TK_OK;
}

// A normal listing reads the token afresh; a retry after TK_ERR_BUFFER_TOO_SMALL reuses the last
// reading, so the names match the size that was reported.
TK_EXPORT TK_RV TK_EnumContainer(TK_HANDLE handle, char* names, uint32_t* size, uint32_t* count) {
    if (names == nullptr || size == nullptr || count == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    const std::vector<Container>* list = nullptr;
    TK_RV rv = containers(c, list, !c.listingRetry);
    if (rv != TK_OK)
        return rv;
    std::vector<std::string> result;
    result.reserve(list->size());
    for (const Container& k : *list)
        result.push_back(k.name);
    rv = putMultiString(result, names, size, count);
    // Sets the marker only when the buffer was too small; Call clears it at the start of the next
    // call on this token.
    if (rv == TK_ERR_BUFFER_TOO_SMALL)
        c.device->token->listingRetry = handle;
    return rv;
}

TK_EXPORT TK_RV TK_GetContainerParam(TK_HANDLE handle, const char* container, uint32_t* flags) {
    if (container == nullptr || flags == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    const Container* k = nullptr;
    // The flags come from the container as the reading found it, within kContainersKept of a
    // listing.
    const TK_RV rv = findContainer(c, container, k);
    if (rv == TK_OK)
        *flags = k->flags();
    return rv;
}

TK_EXPORT TK_RV TK_ReadCert(TK_HANDLE handle, const char* container, uint32_t keyKind,
                            uint8_t* cert, uint32_t* length) {
    if (container == nullptr || length == nullptr ||
        (keyKind != TK_KEY_EXCHANGE && keyKind != TK_KEY_SIGNATURE))
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    const Container* k = nullptr;
    const TK_RV rv = findContainer(c, container, k);
    if (rv != TK_OK)
        return rv;
    // A handle of 0 means the container has no certificate of that kind.
    if (k->cert[keyKind] == 0)
        return TK_ERR_NOT_FOUND;
    return putBytes(k->certDer[keyKind], cert, length);
}

// Login is attempted even when the connection is already verified, so the given PIN is always
// checked.
TK_EXPORT TK_RV TK_VerifyUserPin(TK_HANDLE handle, const char* pin, uint8_t* retriesLeft) {
    if (pin == nullptr || retriesLeft == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    return login(c, pin, retriesLeft);
}

TK_EXPORT TK_RV TK_ChangeUserPin(TK_HANDLE handle, const char* oldPin, const char* newPin,
                                 uint8_t* retriesLeft) {
    if (oldPin == nullptr || newPin == nullptr || retriesLeft == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    // The PIN lengths come from strlen, without terminators.
    const CK_RV rv = c.f->C_SetPIN(
        c.session(), reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(oldPin)),
        std::strlen(oldPin), reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin)),
        std::strlen(newPin));
    *retriesLeft = currentRetries(c);
    // Success leaves the verified flag and the cached reading as they were.
    if (rv == CKR_OK)
        return TK_OK;
    if (rv == CKR_PIN_LOCKED)
        *retriesLeft = 0;
    // A wrong or locked old PIN clears the token's verification through Connections and skips
    // fail(), so it is not logged and does not mark the token dead.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
        Connections::instance().forgetVerified(c.device->token);
        return mapRv(rv);
    }
    return c.fail("C_SetPIN", rv);
}

TK_EXPORT TK_RV TK_DeleteContainer(TK_HANDLE handle, const char* container) {
    if (container == nullptr)
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    // The lookup comes before the PIN check, so an unknown name gives TK_ERR_NOT_FOUND even when
    // unverified.
    const Container* found = nullptr;
    TK_RV rv = findContainer(c, container, found);
    if (rv != TK_OK)
        return rv;
    // The copy keeps the handles after the cached reading is forgotten and later replaced.
    const Container k = *found;
    if (needVerified(c) != TK_OK)
        return TK_ERR_NEED_USER_PIN;
    forgetContainers(c);
    // The keys go first, then each certificate handle other than 0.
    std::vector<CK_OBJECT_HANDLE> objects = k.keys;
    for (CK_OBJECT_HANDLE o : k.cert)
        if (o != 0)
            objects.push_back(o);
    // Stops at the first failure, with earlier objects already destroyed; the reading was
    // forgotten beforehand, so the next listing shows what is left.
    for (CK_OBJECT_HANDLE o : objects) {
        const CK_RV ck = c.f->C_DestroyObject(c.session(), o);
        if (ck != CKR_OK)
            return c.fail("C_DestroyObject", ck);
    }
    return TK_OK;
}

TK_EXPORT TK_RV TK_DeleteCert(TK_HANDLE dev, const char* container, uint32_t keyKind) {
    if (container == nullptr || (keyKind != TK_KEY_EXCHANGE && keyKind != TK_KEY_SIGNATURE))
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    const Container* found = nullptr;
    TK_RV rv = findContainer(c, container, found);
    if (rv != TK_OK)
        return rv;
    // The copy serves the same purpose as in TK_DeleteContainer.
    const Container k = *found;
    if (k.cert[keyKind] == 0)
        return TK_ERR_NOT_FOUND;
    if (needVerified(c) != TK_OK)
        return TK_ERR_NEED_USER_PIN;
    // The certificate and, unless a certificate of the other kind still uses
    // it, the key pair go.
    forgetContainers(c);
    std::vector<CK_OBJECT_HANDLE> objects = {k.cert[keyKind]};
    // The key pair is destroyed only when cert[3 - keyKind] holds no certificate handle.
    if (k.cert[3 - keyKind] == 0)
        objects.insert(objects.end(), k.keys.begin(), k.keys.end());
    for (CK_OBJECT_HANDLE o : objects) {
        const CK_RV ck = c.f->C_DestroyObject(c.session(), o);
        if (ck != CKR_OK)
            return c.fail("C_DestroyObject", ck);
    }
    return TK_OK;
}

TK_EXPORT TK_RV TK_WritePfx(TK_HANDLE dev, const char* container, uint32_t reserved,
                            const uint8_t* pkcs12, uint32_t length, const char* password) {
    // An empty container name is rejected here, unlike in the other container entries.
    if (container == nullptr || *container == '\0' || reserved != 0 || pkcs12 == nullptr ||
        length == 0)
        return TK_ERR_INVALID_ARG;
    Call c(dev);
    if (c.rv != TK_OK)
        return c.rv;
    if (needVerified(c) != TK_OK)
        return TK_ERR_NEED_USER_PIN;
    const Container* k = nullptr;
    const TK_RV found = findContainer(c, container, k);
    // An absent name is not an error here: the write then creates a container.
    if (found != TK_OK && found != TK_ERR_NOT_FOUND)
        return found;
    // An existing container keeps its ID, so the new objects join it; a new one starts with an
    // empty ID.
    const std::vector<uint8_t> id = found == TK_OK ? k->id : std::vector<uint8_t>();
    // Forgotten before the write, so even a failed write leaves no cached reading.
    forgetContainers(c);
    return writePkcs12(c.f, c.session(), container, id, pkcs12, length, password);
}

// The RFC 7512 URI of a container's certificate of one kind.
TK_EXPORT TK_RV TKX_GetCertUri(TK_HANDLE handle, const char* container, uint32_t keyKind, char* uri,
                               uint32_t* length) {
    if (container == nullptr || length == nullptr ||
        (keyKind != TK_KEY_EXCHANGE && keyKind != TK_KEY_SIGNATURE))
        return TK_ERR_INVALID_ARG;
    Call c(handle);
    if (c.rv != TK_OK)
        return c.rv;
    const Container* k = nullptr;
    const TK_RV rv = findContainer(c, container, k);
    if (rv != TK_OK)
        return rv;
    if (k->cert[keyKind] == 0)
        return TK_ERR_NOT_FOUND;
    CK_RV ck = CKR_OK;
    const std::string text = certUri(c, *k, keyKind, ck);
    // An empty text with CKR_OK means the URI could not be formatted, not that the module failed.
    if (text.empty())
        return ck != CKR_OK ? c.fail("C_GetTokenInfo", ck) : TK_ERR_GENERAL;
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    // A null buffer is a size query: the length, terminator included, is returned with TK_OK.
    if (uri == nullptr) {
        *length = static_cast<uint32_t>(bytes.size());
        return TK_OK;
    }
    return putBytes(bytes, reinterpret_cast<uint8_t*>(uri), length);
}

// Returns 0 or a TK status as an int; the report is built first and copied only when it fits in
// the buffer.
extern "C" __attribute__((visibility("default"))) int TKX_Diagnose(char* buffer,
                                                                   unsigned int* length) {
    if (buffer == nullptr || length == nullptr)
        return static_cast<int>(TK_ERR_INVALID_ARG);
    std::string out = P11Module::instance().report();
    // The module report and the pcscd check run before the lock is taken.
    out += std::string("pcscd: ") + (pcscdReachable() ? "reachable" : "not reachable") + "\n";
    {
        // Only the slot scan and the token queries run under the entries' lock.
        std::lock_guard<std::mutex> lock(Connections::instance().mutex());
        CK_FUNCTION_LIST* f = P11Module::instance().functions();
        std::vector<Reader> readers;
        // On a missing module or a failed scan, the slot lines are left out without any error.
        if (f != nullptr && SlotReaders::instance().scan(f, readers)) {
            if (readers.empty())
                out += "slots: none\n";
            for (const Reader& r : readers) {
                out += "slot " + std::to_string(r.slot) + ": " + r.name;
                CK_TOKEN_INFO info = {};
                // Details are shown only for a slot that holds a token and answers the query; any
                // other case reads as no initialised token.
                if (r.present && f->C_GetTokenInfo(r.slot, &info) == CKR_OK)
                    out += ", token \"" + fieldText(info.label, sizeof info.label) + "\" (" +
                           fieldText(info.model, sizeof info.model) + ")";
                else
                    out += ", no initialised token";
                out += "\n";
            }
        }
    }
    // The size needed counts the terminator, and it is reported when the buffer is too small.
    const size_t need = out.size() + 1;
    if (*length < need) {
        *length = static_cast<unsigned int>(need);
        return static_cast<int>(TK_ERR_BUFFER_TOO_SMALL);
    }
    std::memcpy(buffer, out.c_str(), need);
    *length = static_cast<unsigned int>(need);
    return 0;
}
