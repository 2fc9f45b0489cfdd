// The PKCS #11 middleware (libtkmw_p11.so) over a module whose every answer comes
// from the input: slot lists, slot and token information, object searches and
// attribute values with hostile lengths, unavailable attributes, unterminated
// or blank-padded texts, counts larger than the buffers, failing statuses. The
// middleware loads the module through a small shim (libkxfuzz_p11shim.so) that
// asks this program for the function list below; the target then drives the
// middleware through its TK_ entries as the manager does: list readers,
// connect, walk applications, containers and certificates, verify a PIN.
//
// Input: a stream of bytes read from the front; each answer takes what it
// needs. When the input runs out, every answer is the plain one (a slot with a
// token holding a certificate and its key pair), so short inputs reach deep.
#include "TokenRig.h"
#include "token/MiddlewareText.h"
#include "token/TokenLibrary.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The input, read from the front; 0 once it ran out.
struct Script {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    CK_ULONG ulong() {
        CK_ULONG v = 0;
        for (size_t i = 0; i < sizeof v; ++i)
            v = (v << 8) | byte();
        return v;
    }
    // Up to n bytes; fewer when the input ends.
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, size - std::min(pos, size));
        std::vector<uint8_t> out(data + pos, data + pos + n);
        pos += n;
        return out;
    }
};

Script g_script;
std::vector<uint8_t> g_certificate; // a real certificate for the plain answer

// Statuses a hostile answer picks from.
const CK_RV kStatuses[] = {CKR_GENERAL_ERROR,         CKR_DEVICE_REMOVED,
                           CKR_TOKEN_NOT_PRESENT,     CKR_SESSION_HANDLE_INVALID,
                           CKR_BUFFER_TOO_SMALL,      CKR_DEVICE_ERROR,
                           CKR_ARGUMENTS_BAD,         CKR_FUNCTION_FAILED,
                           CKR_OBJECT_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED,
                           CKR_PIN_INCORRECT,         CKR_PIN_LOCKED};

CK_RV hostileStatus() {
    return kStatuses[g_script.byte() % std::size(kStatuses)];
}

// Lengths a hostile answer claims.
CK_ULONG hostileLength() {
    switch (g_script.byte() % 6) {
    case 0:
        return CK_UNAVAILABLE_INFORMATION;
    case 1:
        return CK_UNAVAILABLE_INFORMATION - 1;
    case 2:
        return 0x7fffffffUL;
    case 3:
        return 1UL << 40;
    case 4:
        return 0;
    default:
        return g_script.ulong();
    }
}

// A fixed-width text field: the plain text blank-padded, or something hostile.
void fillField(unsigned char* field, size_t width, const std::string& plain) {
    switch (g_script.byte() % 6) {
    case 1: { // raw bytes, unterminated and unpadded
        std::vector<uint8_t> raw = g_script.bytes(width);
        std::memset(field, 0xff, width);
        if (!raw.empty())
            std::memcpy(field, raw.data(), raw.size());
        return;
    }
    case 2:
        std::memset(field, ' ', width);
        return;
    case 3:
        std::memset(field, 0, width);
        return;
    case 4:
        std::memset(field, 'A', width);
        return; // no padding at all
    default:
        std::memset(field, ' ', width);
        std::memcpy(field, plain.data(), std::min(width, plain.size()));
    }
}

// --- the module's function list ---------------------------------------------------

CK_RV fzInitialize(void*) {
    return CKR_OK;
}
CK_RV fzFinalize(void*) {
    return CKR_OK;
}

CK_RV fzGetInfo(CK_INFO* info) {
    std::memset(info, 0, sizeof *info);
    fillField(info->manufacturerID, sizeof info->manufacturerID, "Fuzz");
    fillField(info->libraryDescription, sizeof info->libraryDescription, "Fuzz module");
    return CKR_OK;
}

CK_RV fzGetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
    const uint8_t choice = g_script.byte();
    CK_ULONG slots = 1;
    switch (choice % 8) {
    case 1:
        slots = g_script.byte() % 20;
        break;
    case 2:
        slots = hostileLength();
        break;
    case 3:
        return hostileStatus();
    case 4: // more than the caller has room for, claimed as done
        if (list != nullptr) {
            *count = *count + 1 + g_script.byte();
            return CKR_OK;
        }
        break;
    case 5:
        return CKR_BUFFER_TOO_SMALL;
    default:
        break;
    }
    if (list == nullptr) {
        *count = slots;
        return CKR_OK;
    }
    if (*count < slots) {
        *count = slots;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < slots; ++i)
        list[i] = (choice & 0x80) ? g_script.byte() % 4 : i; // ids may repeat
    *count = slots;
    return CKR_OK;
}

CK_RV fzGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    std::memset(info, 0, sizeof *info);
    const uint8_t choice = g_script.byte();
    if (choice % 16 == 15)
        return hostileStatus();
    fillField(info->slotDescription, sizeof info->slotDescription,
              "Fuzz Reader " + std::to_string(slot));
    fillField(info->manufacturerID, sizeof info->manufacturerID, "Fuzz");
    info->flags = (choice & 0x40) ? g_script.ulong() : (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
    return CKR_OK;
}

CK_ULONG memoryField() {
    switch (g_script.byte() % 6) {
    case 1:
        return CK_UNAVAILABLE_INFORMATION;
    case 2:
        return CK_EFFECTIVELY_INFINITE;
    case 3:
        return CK_UNAVAILABLE_INFORMATION - 1;
    case 4:
        return g_script.ulong();
    default:
        return 32768;
    }
}

CK_RV fzGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    std::memset(info, 0, sizeof *info);
    const uint8_t choice = g_script.byte();
    if (choice % 16 == 15)
        return hostileStatus();
    fillField(info->label, sizeof info->label, "Fuzz token");
    fillField(info->manufacturerID, sizeof info->manufacturerID, "Fuzz maker");
    fillField(info->model, sizeof info->model, "Fuzz model");
    fillField(info->serialNumber, sizeof info->serialNumber, "00112233445566ff");
    info->flags = (choice & 0x40)
                      ? g_script.ulong()
                      : (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    info->ulTotalPublicMemory = memoryField();
    info->ulFreePublicMemory = memoryField();
    info->ulTotalPrivateMemory = memoryField();
    info->ulFreePrivateMemory = memoryField();
    return CKR_OK;
}

CK_RV fzOpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    if (g_script.byte() % 16 == 15)
        return hostileStatus();
    *session = 1000 + slot;
    return CKR_OK;
}

CK_RV fzCloseSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}

CK_RV fzGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    std::memset(info, 0, sizeof *info);
    const uint8_t choice = g_script.byte();
    if (choice % 16 == 15)
        return hostileStatus();
    info->slotID = session - 1000;
    info->state = (choice & 0x40) ? g_script.ulong() : CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    return CKR_OK;
}

CK_RV fzLogin(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) {
    const uint8_t choice = g_script.byte();
    return choice % 4 == 0   ? CKR_OK
           : choice % 4 == 1 ? CKR_USER_ALREADY_LOGGED_IN
                             : hostileStatus();
}

CK_RV fzLogout(CK_SESSION_HANDLE) {
    return CKR_OK;
}

// Objects of a search: the class asked for (kAnyClass when the search named
// none), handles that tell the class apart.
constexpr CK_OBJECT_CLASS kAnyClass = 0xf;
CK_OBJECT_CLASS g_searchClass = CKO_CERTIFICATE;
bool g_searchDone = false;

// The handle of the i-th object a search finds. A search for every object finds
// a certificate, its private key and its public key under each index, in turn.
CK_OBJECT_HANDLE foundObject(CK_ULONG index, CK_ULONG i) {
    static const CK_OBJECT_CLASS kEach[] = {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY};
    if (g_searchClass == kAnyClass)
        return (index / 3) << 4 | kEach[i % 3];
    return index << 4 | g_searchClass;
}

CK_RV fzFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* match, CK_ULONG count) {
    g_searchClass = count == 0 ? kAnyClass : CKO_DATA;
    for (CK_ULONG i = 0; i < count; ++i)
        if (match[i].type == CKA_CLASS && match[i].pValue != nullptr &&
            match[i].ulValueLen == sizeof(CK_OBJECT_CLASS))
            std::memcpy(&g_searchClass, match[i].pValue, sizeof g_searchClass);
    g_searchDone = false;
    return g_script.byte() % 16 == 15 ? hostileStatus() : CKR_OK;
}

CK_RV fzFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count) {
    const uint8_t choice = g_script.byte();
    if (g_searchDone && choice % 8 != 7) {
        *count = 0;
        return CKR_OK;
    }
    g_searchDone = true;
    CK_ULONG n = g_searchClass == kAnyClass ? 3 : 1;
    switch (choice % 8) {
    case 1:
        n = g_script.byte();
        break; // up to 255, more than one batch
    case 2:
        n = 0;
        break;
    case 3:
        return hostileStatus();
    case 4: // a count beyond the room, with only the room filled
        for (CK_ULONG i = 0; i < max; ++i)
            objects[i] = foundObject(i, i);
        *count = max + 1 + g_script.byte();
        return CKR_OK;
    default:
        break;
    }
    n = std::min(n, max);
    for (CK_ULONG i = 0; i < n; ++i)
        objects[i] = foundObject((choice & 0x80) ? g_script.byte() % 9 : i, i);
    *count = n;
    return CKR_OK;
}

CK_RV fzFindObjectsFinal(CK_SESSION_HANDLE) {
    return CKR_OK;
}

// The plain value of an attribute of an object (class in the handle's low bits).
std::vector<uint8_t> plainValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool& known) {
    const CK_OBJECT_CLASS cls = object & 0xf;
    known = true;
    auto ulongValue = [](CK_ULONG v) {
        std::vector<uint8_t> out(sizeof v);
        std::memcpy(out.data(), &v, sizeof v);
        return out;
    };
    switch (type) {
    case CKA_CLASS:
        return ulongValue(cls);
    case CKA_ID:
        return {static_cast<uint8_t>(object >> 4), 0x42};
    case CKA_LABEL: {
        const std::string label = "Fuzz object " + std::to_string(object >> 4);
        return {label.begin(), label.end()};
    }
    case CKA_VALUE:
        if (cls == CKO_CERTIFICATE)
            return g_certificate;
        break;
    case CKA_CERTIFICATE_TYPE:
        return ulongValue(CKC_X_509);
    case CKA_KEY_TYPE:
        return ulongValue(CKK_RSA);
    case CKA_DECRYPT:
    case CKA_SIGN:
    case CKA_TOKEN:
        return {1};
    default:
        break;
    }
    known = false;
    return {};
}

CK_RV fzGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                          CK_ULONG count) {
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        bool known = false;
        std::vector<uint8_t> value = plainValue(object, a.type, known);
        const uint8_t choice = g_script.byte();
        switch (choice % 10) {
        case 1: // unavailable
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = (choice & 0x80) ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        case 2: // a length no buffer holds, with a status that says all is well
            a.ulValueLen = hostileLength();
            continue;
        case 3: // a length beyond the caller's buffer, claimed as read
            if (a.pValue != nullptr) {
                a.ulValueLen = a.ulValueLen + 1 + g_script.byte();
                continue;
            }
            break;
        case 4: // other bytes
            value = g_script.bytes(g_script.byte() % 2 ? g_script.byte() : 4096);
            known = true;
            break;
        case 5: // the value changed between the length query and the read
            value.resize(value.size() + 1 + g_script.byte(), 0x30);
            break;
        case 6: // a short value
            if (!value.empty())
                value.resize(g_script.byte() % value.size());
            break;
        case 7:
            return hostileStatus();
        default:
            break;
        }
        if (!known) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (a.pValue == nullptr) {
            a.ulValueLen = value.size();
            if (choice % 10 == 5)
                a.ulValueLen -= std::min<CK_ULONG>(a.ulValueLen, 1 + g_script.byte());
        } else if (a.ulValueLen < value.size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!value.empty())
                std::memcpy(a.pValue, value.data(), value.size());
            a.ulValueLen = value.size();
        }
    }
    return rv;
}

CK_RV fzWaitForSlotEvent(CK_FLAGS, CK_SLOT_ID*, void*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV fzNotSupported() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_FUNCTION_LIST makeList() {
    CK_FUNCTION_LIST list;
    // Every entry the middleware does not reach here answers "not supported".
    auto* slots = reinterpret_cast<void (**)()>(&list.C_Initialize);
    const size_t entries = (sizeof list - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*);
    for (size_t i = 0; i < entries; ++i)
        slots[i] = reinterpret_cast<void (*)()>(&fzNotSupported);
    list.version = {2, 40};
    list.C_Initialize = fzInitialize;
    list.C_Finalize = fzFinalize;
    list.C_GetInfo = fzGetInfo;
    list.C_GetSlotList = fzGetSlotList;
    list.C_GetSlotInfo = fzGetSlotInfo;
    list.C_GetTokenInfo = fzGetTokenInfo;
    list.C_OpenSession = fzOpenSession;
    list.C_CloseSession = fzCloseSession;
    list.C_GetSessionInfo = fzGetSessionInfo;
    list.C_Login = fzLogin;
    list.C_Logout = fzLogout;
    list.C_FindObjectsInit = fzFindObjectsInit;
    list.C_FindObjects = fzFindObjects;
    list.C_FindObjectsFinal = fzFindObjectsFinal;
    list.C_GetAttributeValue = fzGetAttributeValue;
    list.C_WaitForSlotEvent = fzWaitForSlotEvent;
    return list;
}

struct Rig {
    kx::TokenLibrary library{"libtkmw_p11.so", kx::TokenLibrary::ExecutableDirectory(),
                             std::string()};
    Rig() {
        FuzzFolder();
        const std::string dir = kx::TokenLibrary::ExecutableDirectory();
        setenv("KX_PKCS11_MODULE", (dir + "/libkxfuzz_p11shim.so").c_str(), 1);
        std::ifstream in(KX_FUZZ_CERTIFICATE, std::ios::binary);
        g_certificate.assign(std::istreambuf_iterator<char>(in), {});
        if (g_certificate.empty() || library.Load() != 1) {
            std::fprintf(stderr, "fuzz: libtkmw_p11.so beside the target or %s missing\n",
                         KX_FUZZ_CERTIFICATE);
            std::abort();
        }
    }
};

} // namespace

// Asked for by the shim module the middleware loads.
extern "C" __attribute__((visibility("default"))) CK_RV
KxFuzzP11_GetFunctionList(CK_FUNCTION_LIST** list) {
    static CK_FUNCTION_LIST functions = makeList();
    *list = &functions;
    return CKR_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig();
    g_script = Script{data, size, 0};
    kx::FunctionTable& t = rig->library.Table();

    char names[1024 + 1] = {};
    uint32_t length = 1024, count = 0;
    if (t.TK_ListReaders(names, &length, &count) != TK_OK)
        return 0;
    int walked = 0;
    for (const std::string& reader : kx::SplitMultiString(names, 1024)) {
        if (walked++ == 3)
            break;
        WalkToken(t, reader.c_str());
        TK_HANDLE dev = 0;
        if (t.TK_ConnectDev(reader.c_str(), &dev) == TK_OK) {
            uint8_t retries = 0;
            t.TK_VerifyUserPin(dev, "12345678", &retries);
            t.TK_DisConnectDev(dev);
        }
    }
    return 0;
}
