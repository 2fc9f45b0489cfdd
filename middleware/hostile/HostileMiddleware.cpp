// A middleware that lies: every entry answers from a seeded random script.
// It stays inside the buffers it is given (the manager is under test, not
// this library) but claims any length, leaves texts unterminated, names
// readers that do not exist and never blocks in its event wait.
#include "TkApi.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// Stands in for a token middleware library in which every exported TK_ entry draws its status and
// outputs from one shared pseudo-random generator, seeded from KX_HOSTILE_SEED (1 when unset), so
// the same seed gives the same sequence of draws. Each entry first calls enter, which counts the
// call and picks a status; outputs are then written whatever that status was, so error returns
// still change buffers and lengths. Reported lengths go through claim and may disagree with what
// was written. KXH_Calls and KXH_WaitCalls let a test read how many calls, and how many event
// waits, were made.
#define TK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Atomic so that entries called from several threads count without a lock.
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_waitCalls{0};

class Script {
public:
    Script() {
        // strtoull with base 0 reads "0x" prefixes as hex and a leading 0 as octal; an unset or
        // empty variable gives seed 1.
        const char* seed = std::getenv("KX_HOSTILE_SEED");
        m_rng.seed(seed != nullptr && *seed != '\0' ? std::strtoull(seed, nullptr, 0) : 1);
    }
    // Returns a value in [0, n), or 0 for n == 0; the lock serializes draws from several threads.
    // below(0x100000000) yields any 32-bit value.
    uint64_t below(uint64_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return n == 0 ? 0 : m_rng() % n;
    }
    // True for draws 0 to percent-1 out of 100, so chance(10) holds one time in ten.
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

private:
    std::mutex m_mutex;
    std::mt19937_64 m_rng;
};

Script& script() {
    // Made on first use, which the language's rule for local statics makes thread-safe, and never
    // destroyed, so calls late in program exit still find it.
    static Script* s = new Script();
    return *s;
}

// Counts the call and picks its status.
TK_RV enter(bool wait = false) {
    ++g_calls;
    // Only TK_WaitForDevEvent passes true, so g_waitCalls counts event waits alone.
    if (wait)
        ++g_waitCalls;
    static const TK_RV known[] = {TK_ERR_GENERAL,
                                  TK_ERR_INVALID_ARG,
                                  TK_ERR_BUFFER_TOO_SMALL,
                                  TK_ERR_INVALID_HANDLE,
                                  TK_ERR_NO_READER,
                                  TK_ERR_NO_TOKEN,
                                  TK_ERR_NOT_FOUND,
                                  TK_ERR_TOKEN_DAMAGED,
                                  TK_ERR_LABEL_UNREADABLE_1,
                                  TK_ERR_LABEL_UNREADABLE_2,
                                  TK_ERR_LABEL_UNREADABLE_3,
                                  TK_ERR_PIN_LOCKED,
                                  TK_ERR_PIN_INCORRECT,
                                  TK_ERR_NEED_USER_PIN,
                                  TK_ERR_PKCS12_DATA,
                                  TK_ERR_PKCS12_PASSWORD};
    // Draws 0-59 give TK_OK, 60-91 one of the listed errors, 92-99 any 32-bit status. For example,
    // r = 75 picks from the list; r = 95 may return TK_OK again or a code outside the list.
    uint64_t r = script().below(100);
    if (r < 60)
        return TK_OK;
    if (r < 92)
        return known[script().below(sizeof known / sizeof known[0])];
    return static_cast<TK_RV>(script().below(0x100000000ull));
}

// A length claim about something of `actual` bytes put in `capacity`.
uint32_t claim(uint32_t actual, uint32_t capacity) {
    // Cases 6 and 7 tell the truth, so two draws in eight do. With actual 10 and capacity 64: case
    // 1 gives 65, case 3 gives 9, case 4 gives 11 to 100010.
    switch (script().below(8)) {
    case 0:
        return 0;
    case 1:
        return capacity + 1;
    case 2:
        return 0xFFFFFFFFu;
    case 3:
        return actual > 0 ? actual - 1 : 0;
    case 4:
        return actual + 1 + static_cast<uint32_t>(script().below(100000));
    case 5:
        return static_cast<uint32_t>(script().below(0x100000000ull));
    default:
        return actual;
    }
}

// Bytes for a text: plain, UTF-8 pieces cut anywhere, control bytes, or none.
std::string text(size_t maxLength) {
    static const char* const pieces[] = {"Virtual Reader 0", "Token",  "토큰",   "令牌", "\xE4\xB8",
                                         "\xFF\xFE",         "%s%n%d", "\t\r\n", "x"};
    std::string out;
    // Zero to five pieces; zero leaves the text empty.
    size_t parts = script().below(6);
    for (size_t i = 0; i < parts; ++i)
        out += pieces[script().below(sizeof pieces / sizeof pieces[0])];
    // One time in ten the pieces are replaced by 0 to maxLength+1 'A's, which can exceed the
    // requested length by one.
    if (script().chance(10))
        out.assign(script().below(maxLength + 2), 'A');
    return out;
}

// Writes a text into `capacity` bytes: terminated when it fits, or filling
// every byte without a NUL.
void putText(char* out, uint32_t capacity) {
    if (out == nullptr || capacity == 0)
        return;
    // Fills all capacity bytes with 'Z' and no NUL.
    if (script().chance(15)) {
        std::memset(out, 'Z', capacity);
        return;
    }
    std::string t = text(capacity);
    // Cuts the text to capacity-1 so the NUL fits; a maxLength+1 run of 'A's from text is
    // shortened here.
    size_t n = std::min<size_t>(t.size(), capacity - 1);
    std::memcpy(out, t.data(), n);
    out[n] = '\0';
}

std::string anyReaderName() {
    switch (script().below(5)) {
    case 0:
        return "Virtual Reader 0";
    case 1:
        return "Hostile Reader " + std::to_string(script().below(1000));
    case 2:
        // An empty name; inside a name list it ends the list early.
        return std::string();
    case 3:
        // A name of 300 to 599 bytes.
        return std::string(300 + script().below(300), 'R');
    default:
        return text(300);
    }
}

// A name list in `*size` bytes: a proper multi-string, one without its final
// NUL, one that fills the buffer to the end, or a claim of more room needed.
TK_RV putNames(char* out, uint32_t* size, uint32_t* count) {
    // With size null nothing is written, not even *count.
    TK_RV rv = enter();
    if (size == nullptr)
        return rv;
    uint32_t capacity = *size;
    std::string list;
    // Zero to five names, each followed by its NUL; one time in ten the first is empty.
    uint32_t n = static_cast<uint32_t>(script().below(6));
    for (uint32_t i = 0; i < n; ++i) {
        list += i == 0 && script().chance(10) ? std::string() : anyReaderName();
        list += '\0';
    }
    // Four times in five the list gets its closing NUL, so names "a" and "b" give "a\0b\0\0".
    if (!script().chance(20))
        list += '\0';
    if (out != nullptr && capacity > 0) {
        // Instead of the list, the whole buffer is filled with 'N', with no NUL anywhere.
        if (script().chance(15))
            std::memset(out, 'N', capacity);
        else
            std::memcpy(out, list.data(), std::min<size_t>(list.size(), capacity));
    }
    *size = claim(static_cast<uint32_t>(list.size()), capacity);
    // Matches the number of names only half the time; otherwise 0 to 19.
    if (count != nullptr)
        *count = script().chance(50) ? n : static_cast<uint32_t>(script().below(20));
    return rv;
}

TK_HANDLE handle() {
    // One time in ten the null handle 0, else a value from 0x4800 to 0x4807.
    return script().chance(10) ? 0 : static_cast<TK_HANDLE>(0x4800 + script().below(8));
}

// One real certificate, made once, for reads to hand out whole or damaged.
const std::vector<uint8_t>& certificate() {
    // Built once by an immediately invoked lambda: i2d_X509 with a null pointer gives the size,
    // the second call writes into the sized vector. If encoding fails the vector stays empty.
    static const std::vector<uint8_t>* der = [] {
        auto* bytes = new std::vector<uint8_t>();
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Hostile"), -1, -1, 0);
        X509_set_version(cert, X509_VERSION_3);
        X509_set_subject_name(cert, name);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        int n = i2d_X509(cert, nullptr);
        if (n > 0) {
            bytes->resize(static_cast<size_t>(n));
            unsigned char* p = bytes->data();
            i2d_X509(cert, &p);
        }
        X509_NAME_free(name);
        X509_free(cert);
        EVP_PKEY_free(key);
        return bytes;
    }();
    return *der;
}

std::vector<uint8_t> certBytes() {
    // Works on a copy so the shared certificate stays whole for later calls.
    std::vector<uint8_t> bytes = certificate();
    switch (script().below(5)) {
    case 0:
        // The XOR value is 1 to 255, so the chosen byte always changes.
        if (!bytes.empty())
            bytes[script().below(bytes.size())] ^= static_cast<uint8_t>(1 + script().below(255));
        break;
    case 1:
        // Truncates to anywhere from 0 bytes to the full length.
        bytes.resize(script().below(bytes.size() + 1));
        break;
    case 2:
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(script().below(256));
        break;
    // Cases 3 and 4 return the certificate intact, two draws in five.
    default:
        break;
    }
    return bytes;
}

template <typename T> void putNumber(T* out) {
    // Half the time 0 to 3, else any 32-bit value converted to T, which for a uint8_t keeps only
    // the low byte.
    if (out != nullptr)
        *out = script().chance(50) ? static_cast<T>(script().below(4))
                                   : static_cast<T>(script().below(0x100000000ull));
}

} // namespace

TK_EXPORT uint64_t KXH_Calls() {
    return g_calls.load();
}

TK_EXPORT uint64_t KXH_WaitCalls() {
    return g_waitCalls.load();
}

TK_EXPORT TK_RV TK_GetDevType(TK_HANDLE, uint32_t* type) {
    TK_RV rv = enter();
    putNumber(type);
    return rv;
}

TK_EXPORT TK_RV TK_GetHWSerial(TK_HANDLE, uint8_t* serial) {
    TK_RV rv = enter();
    // Writes TK_HWSERIAL_LEN bytes, each zero three times in ten, otherwise random.
    if (serial != nullptr)
        for (uint32_t i = 0; i < TK_HWSERIAL_LEN; ++i)
            serial[i] = static_cast<uint8_t>(script().chance(30) ? 0 : script().below(256));
    return rv;
}

TK_EXPORT TK_RV TK_EnumApplication(TK_HANDLE, char* names, uint32_t* size, uint32_t* count) {
    return putNames(names, size, count);
}

TK_EXPORT TK_RV TK_OpenApplication(TK_HANDLE, const char*, TK_HANDLE* app) {
    TK_RV rv = enter();
    // One time in five *app is left as the caller had it; otherwise handle() may still give 0.
    if (app != nullptr && script().chance(80))
        *app = handle();
    return rv;
}

TK_EXPORT TK_RV TK_CloseApplication(TK_HANDLE) {
    return enter();
}

TK_EXPORT TK_RV TK_Transmit(TK_HANDLE, const uint8_t*, uint32_t, uint8_t* response,
                            uint32_t* responseLen) {
    TK_RV rv = enter();
    if (responseLen != nullptr) {
        // At most two bytes of 0x6D, bounded by the stated *responseLen; the claim then treats 2
        // as the real length.
        if (response != nullptr)
            std::memset(response, 0x6D, std::min<uint32_t>(*responseLen, 2));
        *responseLen = claim(2, *responseLen);
    }
    return rv;
}

TK_EXPORT TK_RV TK_ReadLabel(TK_HANDLE, char* label, uint32_t* length) {
    TK_RV rv = enter();
    // Writes as if label had TK_TEXT_BUFFER bytes; *length is not read as a capacity. The claim
    // measures what was written, so a 'Z' fill counts as TK_TEXT_BUFFER.
    putText(label, TK_TEXT_BUFFER);
    if (length != nullptr)
        *length =
            claim(label != nullptr ? static_cast<uint32_t>(strnlen(label, TK_TEXT_BUFFER)) : 0,
                  TK_TEXT_BUFFER);
    return rv;
}

TK_EXPORT TK_RV TK_WriteLabel(TK_HANDLE, const char*) {
    return enter();
}

TK_EXPORT TK_RV TK_GetSerial(TK_HANDLE, char* serial) {
    TK_RV rv = enter();
    putText(serial, TK_TEXT_BUFFER);
    return rv;
}

TK_EXPORT TK_RV TK_GetTotalSize(TK_HANDLE, uint32_t* size) {
    TK_RV rv = enter();
    putNumber(size);
    return rv;
}

TK_EXPORT TK_RV TK_GetFreeSize(TK_HANDLE, uint32_t* size) {
    TK_RV rv = enter();
    putNumber(size);
    return rv;
}

TK_EXPORT TK_RV TK_ListReaders(char* names, uint32_t* size, uint32_t* count) {
    return putNames(names, size, count);
}

TK_EXPORT TK_RV TK_WaitForDevEvent(char* readerName, uint32_t* size, uint32_t* event) {
    TK_RV rv = enter(true);
    if (size == nullptr)
        return rv;
    std::string name = anyReaderName();
    uint32_t capacity = *size;
    if (readerName != nullptr && capacity > 0) {
        // The name is copied without its NUL; four times in five a NUL follows when room remains.
        // The claimed size counts the name plus its NUL.
        size_t n = std::min<size_t>(name.size(), capacity);
        std::memcpy(readerName, name.data(), n);
        if (n < capacity && script().chance(80))
            readerName[n] = '\0';
    }
    *size = claim(static_cast<uint32_t>(name.size() + 1), capacity);
    if (event != nullptr) {
        // Mostly the two defined events, other small codes and 0; one time in ten any 32-bit
        // value.
        static const uint32_t codes[] = {TK_EVENT_INSERTED, TK_EVENT_REMOVED, 0, 3, 4, 8, 65};
        *event = script().chance(90) ? codes[script().below(sizeof codes / sizeof codes[0])]
                                     : static_cast<uint32_t>(script().below(0x100000000ull));
    }
    return rv;
}

TK_EXPORT TK_RV TK_GetDevState(const char*, uint32_t* state) {
    TK_RV rv = enter();
    // Present six times in ten; otherwise 0 to 63, which can also equal TK_STATE_PRESENT.
    if (state != nullptr)
        *state = script().chance(60) ? TK_STATE_PRESENT : static_cast<uint32_t>(script().below(64));
    return rv;
}

TK_EXPORT TK_RV TK_ConnectDev(const char*, TK_HANDLE* dev) {
    TK_RV rv = enter();
    if (dev != nullptr && script().chance(80))
        *dev = handle();
    return rv;
}

TK_EXPORT TK_RV TK_DisConnectDev(TK_HANDLE) {
    return enter();
}

TK_EXPORT TK_RV TK_EnumContainer(TK_HANDLE, char* names, uint32_t* size, uint32_t* count) {
    return putNames(names, size, count);
}

TK_EXPORT TK_RV TK_GetContainerParam(TK_HANDLE, const char*, uint32_t* flags) {
    TK_RV rv = enter();
    if (flags != nullptr) {
        // No flags, a signature pair, an exchange pair, 0x30003 or every bit set.
        static const uint32_t likely[] = {0, TK_CONTAINER_SIGN_CERT | TK_CONTAINER_SIGN_KEY,
                                          TK_CONTAINER_EXCH_CERT | TK_CONTAINER_EXCH_KEY, 0x30003u,
                                          0xFFFFFFFFu};
        *flags = likely[script().below(sizeof likely / sizeof likely[0])];
    }
    return rv;
}

TK_EXPORT TK_RV TK_DeleteContainer(TK_HANDLE, const char*) {
    return enter();
}

TK_EXPORT TK_RV TK_ReadCert(TK_HANDLE, const char*, uint32_t, uint8_t* cert, uint32_t* length) {
    TK_RV rv = enter();
    if (length == nullptr)
        return rv;
    std::vector<uint8_t> bytes = certBytes();
    uint32_t actual = static_cast<uint32_t>(bytes.size());
    // Copies at most *length bytes of the possibly damaged certificate.
    if (cert != nullptr)
        std::memcpy(cert, bytes.data(), std::min<uint32_t>(actual, *length));
    *length = claim(actual, cert != nullptr ? *length : 0);
    return rv;
}

TK_EXPORT TK_RV TK_VerifyUserPin(TK_HANDLE, const char*, uint8_t* retriesLeft) {
    TK_RV rv = enter();
    putNumber(retriesLeft);
    return rv;
}

TK_EXPORT TK_RV TK_ChangeUserPin(TK_HANDLE, const char*, const char*, uint8_t* retriesLeft) {
    TK_RV rv = enter();
    putNumber(retriesLeft);
    return rv;
}

TK_EXPORT TK_RV TK_GetDevInfo(TK_HANDLE, uint8_t* info) {
    TK_RV rv = enter();
    // TK_DEVINFO_LEN random bytes, with no structure.
    if (info != nullptr)
        for (uint32_t i = 0; i < TK_DEVINFO_LEN; ++i)
            info[i] = static_cast<uint8_t>(script().below(256));
    return rv;
}

TK_EXPORT TK_RV TK_GetPinChangeTag(TK_HANDLE, uint32_t* tag) {
    TK_RV rv = enter();
    putNumber(tag);
    return rv;
}

TK_EXPORT TK_RV TK_DeleteCert(TK_HANDLE, const char*, uint32_t) {
    return enter();
}

TK_EXPORT TK_RV TK_WritePfx(TK_HANDLE, const char*, uint32_t, const uint8_t*, uint32_t,
                            const char*) {
    return enter();
}
