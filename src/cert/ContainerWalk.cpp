// The certificate walks over a token and their helpers.
#include "cert/ContainerWalk.h"

#include "cert/CertParser.h"
#include "cert/DecodedCert.h"
#include "cert/RegistrationPass.h"
#include "cert/StoreRegistration.h"
#include "token/FunctionTable.h"
#include "token/MiddlewareText.h"
#include "token/NameList.h"
#include "token/TokenApi.h"

#include <vector>

namespace kx {

namespace {

// A zeroed name buffer with one spare NUL past the capacity the middleware is told.
struct NameBuffer {
    explicit NameBuffer(uint32_t capacity) : bytes(capacity + 1, '\0'), size(capacity) {}
    std::vector<std::string> names() const { return SplitMultiString(bytes.data(), size); }
    char* data() { return bytes.data(); }
    std::vector<char> bytes;
    uint32_t size;
};

enum class Step { Next, Skip };

// Reads one certificate of the container: the length query, then the read into a
// buffer of that length. Returns Skip when the container's remaining
// certificate must not be read (no length, or no record could be made).
Step readOne(FunctionTable& table, TK_HANDLE app, const std::string& appName,
             const std::string& container, int32_t kind, uint32_t& length,
             std::vector<CertRecord>* list) {
    if (ReadContainerCert(table, app, container, static_cast<uint32_t>(kind), nullptr, length) !=
            0 ||
        length == 0)
        return Step::Skip;
    // What could never parse is not read at all: a hostile length must not make
    // us allocate without bound.
    if (length > kCertMaxLength)
        return Step::Skip;
    const uint32_t capacity = length;
    std::vector<uint8_t> buffer(capacity);
    // The registration's decode serves the record as well.
    DecodedCert decoded;
    if (ReadContainerCert(table, app, container, static_cast<uint32_t>(kind), buffer.data(), length,
                          &decoded) != 0 &&
        length >= 1 && length <= capacity)
        decoded.Decode(buffer.data(), length); // a failed read still leaves what the buffer holds
    if (length > capacity)
        return Step::Skip;
    if (!list) // the insertion walk keeps no records: only whether one could be made counts
        return ParseCertDetails(decoded, nullptr) == kCertOk ? Step::Next : Step::Skip;
    CertRecord record;
    if (MakeCertRecord(kind, container, decoded, record) != 0)
        return Step::Skip;
    record.applicationName = appName;
    list->push_back(std::move(record));
    return Step::Next;
}

// The walk shared by the page and the insertion: the masks choose which flag bits
// make a certificate worth reading; records go to the list when there is one.
int walkDevice(FunctionTable& table, TK_HANDLE device, uint32_t signMask, uint32_t exchMask,
               std::vector<CertRecord>* list) {
    // Everything the walk registers is one store transaction.
    RegistrationPass pass;
    NameBuffer apps(256);
    uint32_t appCount = 0;
    TokenApi(table).EnumApplication(device, apps.data(), &apps.size, &appCount);
    apps.size = 256; // the status is not examined; only what the buffer holds counts
    for (const std::string& appName : apps.names()) {
        TK_HANDLE app = 0;
        TokenApi(table).OpenApplication(device, appName.c_str(), &app);
        // The status is not examined; only the names the middleware gave count.
        const NameList containers = NameList::Containers(table, app);
        uint32_t index = 0;
        for (const std::string& container : containers.names) {
            if (index++ >= containers.count)
                return -1;
            const uint32_t flags = GetContainerFlags(table, app, container);
            if (flags == 0)
                continue;
            uint32_t length = 0;
            if ((flags & signMask) && readOne(table, app, appName, container, kKeyKindSignature,
                                              length, list) == Step::Skip)
                continue;
            if (flags & exchMask)
                readOne(table, app, appName, container, kKeyKindExchange, length, list);
        }
        TokenApi(table).CloseApplication(app);
    }
    return 1;
}

} // namespace

int MakeCertRecord(int32_t keyKind, const std::string& containerName, const uint8_t* bytes,
                   uint32_t length, CertRecord& record) {
    record.keyKind = keyKind;
    record.containerName = containerName;
    return ParseCertDetails(bytes, length, &record.details) == kCertOk ? 0 : -1;
}

int MakeCertRecord(int32_t keyKind, const std::string& containerName, const DecodedCert& cert,
                   CertRecord& record) {
    record.keyKind = keyKind;
    record.containerName = containerName;
    return ParseCertDetails(cert, &record.details) == kCertOk ? 0 : -1;
}

int ReadContainerCert(FunctionTable& table, TK_HANDLE app, const std::string& containerName,
                      uint32_t keyKind, uint8_t* buffer, uint32_t& length, DecodedCert* decoded) {
    DecodedCert local;
    DecodedCert& cert = decoded ? *decoded : local;
    cert.Reset();
    const uint32_t capacity = length;
    if (TokenApi(table).ReadCert(app, containerName.c_str(), keyKind, buffer, &length) != TK_OK)
        return -1;
    if (buffer && length > capacity)
        return -1;
    if (buffer && length >= 1 && length <= kCertMaxLength)
        cert.Decode(buffer, length);
    // The result does not matter to the reader: a certificate that cannot be
    // registered is still shown. A middleware that knows the certificate's
    // PKCS #11 URI has it recorded for other programs.
    const std::string uri =
        buffer ? TokenApi(table).GetCertUri(app, containerName.c_str(), keyKind) : std::string();
    AddCertificateToStore(cert, buffer, length, containerName.c_str(), kRegistrationProviderName,
                          uri.c_str());
    return 0;
}

uint32_t GetContainerFlags(FunctionTable& table, TK_HANDLE handle,
                           const std::string& containerName) {
    uint32_t flags = 0;
    if (TokenApi(table).GetContainerParam(handle, containerName.c_str(), &flags) != TK_OK)
        return 0;
    return flags;
}

int LoadDeviceCerts(FunctionTable& table, TK_HANDLE device, std::vector<CertRecord>& list) {
    return walkDevice(table, device, TK_CONTAINER_SIGN_CERT | TK_CONTAINER_SIGN_KEY,
                      TK_CONTAINER_EXCH_CERT | TK_CONTAINER_EXCH_KEY, &list);
}

int ScanDeviceCerts(FunctionTable& table, TK_HANDLE device) {
    if (device == 0)
        return 1;
    return walkDevice(table, device, TK_CONTAINER_SIGN_KEY, TK_CONTAINER_EXCH_KEY, nullptr);
}

int ScanFirstReaderCerts(FunctionTable& table) {
    // The status is not examined; only the names the middleware gave count.
    const NameList readers = NameList::Readers(table, 260);
    TK_HANDLE device = 0;
    for (const std::string& reader : readers.names) {
        device = 0;
        if (TokenApi(table).ConnectDev(reader.c_str(), &device) == TK_OK)
            break;
        device = 0;
    }
    // No reader accepted a connection: there is no token to walk.
    if (device == 0)
        return 1;
    if (ScanDeviceCerts(table, device) < 0)
        return -1;
    TokenApi(table).DisConnectDev(device);
    return 1;
}

} // namespace kx
