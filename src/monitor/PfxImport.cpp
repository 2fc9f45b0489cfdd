// The PKCS #12 import steps. Every failure that ends an import leaves a line in
// the kx.monitor log with what failed and why; the user gets the message the
// step returns.
#include "monitor/PfxImport.h"

#include "cert/CertParser.h"
#include "cert/ContainerWalk.h"
#include "cert/PfxFile.h"
#include "cert/PfxKeyKind.h"
#include "monitor/CertPropagation.h"
#include "monitor/DeviceMonitor.h"
#include "monitor/MonitorLog.h"
#include "text/TextIds.h"
#include "token/FunctionTable.h"
#include "token/NameList.h"
#include "token/TokenApi.h"

#include <QUuid>

#include <cstdio>

namespace kx {

namespace {

// Builds a message for a box owned by the dialog or page that ran the step; the file and name
// errors use it.
PfxMessage box(uint32_t textId) {
    return PfxMessage{PfxMessage::Kind::Box, textId};
}

// Builds a message for the transient window over the page; the results of the write use it.
PfxMessage transient(uint32_t textId) {
    return PfxMessage{PfxMessage::Kind::Transient, textId};
}

// Reads the file; on failure `message` holds the text for it.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, PfxMessage& message) {
    // The reader's reason only goes to the log; the user sees the text chosen from the status.
    std::string reason;
    const PfxFileStatus status = ReadPfxFile(path, bytes, &reason);
    // Each failing status picks its own box text and then falls through to the single warning
    // below.
    switch (status) {
    case PfxFileStatus::Ok:
        return true;
    case PfxFileStatus::OpenFailed:
        message = box(textid::PfxOpenFailed);
        break;
    case PfxFileStatus::SizeFailed:
        message = box(textid::PfxSizeFailed);
        break;
    case PfxFileStatus::ReadFailed:
        message = box(textid::PfxReadFailed);
        break;
    case PfxFileStatus::TooLarge:
        message = box(textid::PfxTooLarge);
        break;
    }
    qCWarning(lcMonitor) << "PKCS #12 file" << path.c_str() << "not read:" << reason.c_str();
    return false;
}

// Zeroes the file's bytes (they hold an encrypted private key) when let go.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    // The wipe runs on every way out of the owning function, early failure returns included.
    ~WipedBytes() { WipeBytes(bytes.data(), bytes.size()); }
};

// Linear search that is true only when one record matches both the key kind and the container
// name; an empty list gives false.
bool holds(const std::vector<CertRecord>& list, int32_t kind, const std::string& container) {
    for (const CertRecord& record : list)
        if (record.keyKind == kind && record.containerName == container)
            return true;
    return false;
}

} // namespace

bool PfxPasswordFits(const SecretText& password) {
    // Counts UTF-16 code units, not bytes: a password of exactly 1025 units fits, one of 1026 does
    // not.
    return password.Utf16Length() <= kPfxPasswordMaxUnits;
}

std::string NewContainerName() {
    const QUuid uuid = QUuid::createUuid();
    // When the generator gives a null UUID, a fixed name is returned instead of formatting it.
    if (uuid.isNull())
        return "DBCAF499-872F-9f82-2C1E-B5E96A79F7D1";
    // 64 bytes hold the 36 characters and the terminator; every field prints as zero-padded
    // upper-case hex, so data2 0xab becomes "00AB".
    char text[64] = {};
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid.data1,
                  uuid.data2, uuid.data3, uuid.data4[0], uuid.data4[1], uuid.data4[2],
                  uuid.data4[3], uuid.data4[4], uuid.data4[5], uuid.data4[6], uuid.data4[7]);
    return text;
}

PfxImport::Containers PfxImport::ListContainers() const {
    Containers containers;
    // The whole name list is moved over; the count is the one the middleware reported, and
    // CheckContainerName compares only that many names.
    NameList list = NameList::Containers(m_table, m_device);
    containers.names = std::move(list.names);
    containers.count = list.count;
    return containers;
}

int32_t PfxImport::FileKeyKind(const std::string& path, const SecretText& password,
                               PfxMessage& message) const {
    // The bytes are wiped when this returns, after the key kind has been taken from them.
    WipedBytes file;
    if (!readFile(path, file.bytes, message))
        return 0;
    std::string reason;
    const int32_t kind = GetPfxKeyKind(file.bytes.data(), file.bytes.size(), password, &reason);
    // A zero kind is only logged here, so a wrong password or a file without a matching key leaves
    // `message` as readFile left it, that is empty.
    if (kind == 0)
        qCWarning(lcMonitor) << "PKCS #12 file" << path.c_str()
                             << "gives no key kind:" << reason.c_str();
    return kind;
}

PfxImport::NameCheck PfxImport::CheckContainerName(const std::string& name,
                                                   const Containers& containers,
                                                   const std::string& path,
                                                   const SecretText& password,
                                                   PfxMessage& message) const {
    // Cleared first so that a message from an earlier call is never shown again.
    message = PfxMessage{};
    if (name.empty()) {
        message = box(textid::ContainerNameInvalid);
        return NameCheck::Empty;
    }
    // Only the first `count` names are compared: with names {"A","B","C"} and count 2, "C" is
    // never matched and so is accepted.
    uint32_t index = 0;
    for (const std::string& existing : containers.names) {
        if (index++ >= containers.count)
            break;
        if (existing != name)
            continue;
        // The file is opened only when the name matches an existing container; a file error sets
        // `message` and the check ends as NoKeyKind.
        const int32_t kind = FileKeyKind(path, password, message);
        if (kind == 0)
            return NameCheck::NoKeyKind;
        // Refused only when the flag for the file's own key kind is set: a container with only a
        // signature certificate still accepts a file whose key is for exchange.
        const uint32_t flags = GetContainerFlags(m_table, m_device, name);
        if (((flags & TK_CONTAINER_SIGN_CERT) && kind == kKeyKindSignature) ||
            ((flags & TK_CONTAINER_EXCH_CERT) && kind == kKeyKindExchange)) {
            message = box(textid::ContainerExists);
            return NameCheck::AlreadyExists;
        }
    }
    // Each matching entry is checked, duplicates included; a name that matches none arrives here
    // without the file having been read.
    return NameCheck::Accepted;
}

int PfxImport::readBack(const std::string& containerName, int32_t kind,
                        std::vector<CertRecord>& certList) const {
    // Two calls: the first, with a null buffer, asks for the length; the second fills a buffer of
    // that size.
    uint32_t length = 0;
    if (ReadContainerCert(m_table, m_device, containerName, static_cast<uint32_t>(kind), nullptr,
                          length) != 0 ||
        length == 0 || length > kCertMaxLength)
        return -1;
    // The second call may report a different length; one above the allocated capacity is refused
    // so nothing past the buffer is used.
    const uint32_t capacity = length;
    std::vector<uint8_t> buffer(capacity);
    if (ReadContainerCert(m_table, m_device, containerName, static_cast<uint32_t>(kind),
                          buffer.data(), length) != 0 ||
        length > capacity)
        return -1;
    CertRecord record;
    // A certificate that does not parse adds nothing to the list.
    if (MakeCertRecord(kind, containerName, buffer.data(), length, record) != 0)
        return -1;
    certList.push_back(std::move(record));
    return 0;
}

PfxMessage PfxImport::Import(const std::string& path, const SecretText& password,
                             std::string& containerName, std::vector<CertRecord>& certList,
                             const std::function<bool()>& verifyPin) const {
    // The length check comes before the file is read, so a password that is too long never reaches
    // the token; the log gives only its length.
    if (!PfxPasswordFits(password)) {
        qCWarning(lcMonitor) << "PKCS #12 password of" << password.Utf16Length()
                             << "characters refused";
        return box(textid::PfxPasswordTooLong);
    }
    WipedBytes file;
    PfxMessage message;
    if (!readFile(path, file.bytes, message))
        return message;
    if (file.bytes.empty()) {
        // Nothing a middleware could parse; it is not asked.
        qCWarning(lcMonitor) << "PKCS #12 file" << path.c_str() << "is empty";
        return transient(textid::PfxParseFailed);
    }
    // The generated name goes back through the reference, so the caller learns which container was
    // used.
    if (containerName.empty())
        containerName = NewContainerName();

    const TokenApi api(m_table);
    // The middleware takes the size as a 32-bit count.
    const uint32_t count = static_cast<uint32_t>(file.bytes.size());
    TK_RV status = api.WritePfx(m_device, containerName.c_str(), 0, file.bytes.data(), count,
                                password.c_str());
    // The PIN is asked for at most once: a second NEED_USER_PIN after the retry falls into the
    // failure branch and shows the general error.
    if (status == TK_ERR_NEED_USER_PIN) {
        // A missing callback or a refused PIN ends the import with Kind::None, so the caller shows
        // nothing.
        if (!verifyPin || !verifyPin())
            return PfxMessage{};
        status = api.WritePfx(m_device, containerName.c_str(), 0, file.bytes.data(), count,
                              password.c_str());
    }
    // Two statuses have their own texts and every other failure shows the general error; each
    // failure is logged with its status in hex.
    if (status != TK_OK) {
        qCWarning(lcMonitor).nospace() << "PKCS #12 write into " << containerName.c_str()
                                       << " failed with 0x" << Qt::hex << status;
        if (status == TK_ERR_PKCS12_DATA)
            return transient(textid::PfxParseFailed);
        if (status == TK_ERR_PKCS12_PASSWORD)
            return transient(textid::PfxWrongPassword);
        return transient(textid::GeneralError);
    }

    // The flags are read after the write and decide which certificates are read back.
    const uint32_t flags = GetContainerFlags(m_table, m_device, containerName);
    struct Step {
        bool wanted;
        int32_t kind;
    };
    // Signature is read back when its flag is set; exchange is read back when its flag is set or
    // the signature flag is not. Flags 0 give one exchange read, and both flags give two reads.
    const Step steps[] = {
        {(flags & TK_CONTAINER_SIGN_CERT) != 0, kKeyKindSignature},
        {(flags & TK_CONTAINER_EXCH_CERT) != 0 || (flags & TK_CONTAINER_SIGN_CERT) == 0,
         kKeyKindExchange},
    };
    for (const Step& step : steps) {
        // Kinds the list already holds for this container are skipped, so importing again into the
        // same container appends no duplicate.
        if (!step.wanted || holds(certList, step.kind, containerName))
            continue;
        // The first failed read ends the import; a record already appended by the signature step
        // stays in the list.
        if (readBack(containerName, step.kind, certList) != 0) {
            qCWarning(lcMonitor) << "certificate of kind" << step.kind << "in"
                                 << containerName.c_str() << "not read back after the import";
            return transient(textid::GeneralError);
        }
    }
    return transient(textid::ImportSucceeded);
}

void PfxImport::UpdateStore(DeviceMonitor& monitor, TK_HANDLE device) {
    // Re-registration and the check run only when store registration is enabled, while the refresh
    // always runs; each failure is logged and does not stop the next step.
    if (StoreRegistrationEnabled()) {
        if (!monitor.RegisterOtherDevices(device))
            qCWarning(lcMonitor) << "re-registration of the other tokens failed after an import";
        if (!monitor.CheckDevice(device))
            qCWarning(lcMonitor) << "check of the token failed after an import";
    }
    if (!monitor.RefreshDeviceInfo(device))
        qCWarning(lcMonitor) << "token information not read again after an import";
}

} // namespace kx
