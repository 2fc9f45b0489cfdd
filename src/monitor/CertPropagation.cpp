// Certificate propagation to the personal store, and the monitor's list
// operations that withdraw and re-check after the certificate page changed a token.
#include "monitor/CertPropagation.h"

#include "cert/CertDetails.h"
#include "cert/CertParser.h"
#include "cert/ContainerWalk.h"
#include "monitor/CertificatePass.h"
#include "monitor/DeviceMonitor.h"
#include "platform/CertStore.h"
#include "token/FunctionTable.h"
#include "token/MiddlewareText.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

namespace kx {

namespace {

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BitStringDeleter {
    void operator()(ASN1_BIT_STRING* bits) const { ASN1_BIT_STRING_free(bits); }
};

// Windows error values for the store failures a withdrawal reports.
int storeErrorCode(CertStore::Status status) {
    switch (status) {
    case CertStore::Ok:
        return 0;
    case CertStore::CannotOpen:
        return 2; // ERROR_FILE_NOT_FOUND
    case CertStore::ReadOnly:
        return 5; // ERROR_ACCESS_DENIED
    case CertStore::Unreadable:
        return 13; // ERROR_INVALID_DATA
    case CertStore::Busy:
        return 170; // ERROR_BUSY
    case CertStore::Corrupt:
        return 1392; // ERROR_FILE_CORRUPT
    case CertStore::NotFound:
        return static_cast<int>(0x80092004u); // CRYPT_E_NOT_FOUND
    case CertStore::BadArgument:
        return 87;
    case CertStore::Failed:
        break;
    }
    return 31; // ERROR_GEN_FAILURE
}

template <typename Fn, typename... Args> TK_RV call(Fn fn, Args... args) {
    return fn ? fn(args...) : TK_ERR_GENERAL;
}

uint32_t storeCertificate(const uint8_t* cert, uint32_t length, const std::string& container,
                          const std::string& provider, uint32_t keySpec) {
    CertStore store;
    if (store.Open() != CertStore::Ok)
        return kCertFailure;
    uint32_t used = 0;
    std::unique_ptr<X509, X509Deleter> decoded(DecodeCertificate(cert, length, &used));
    if (!decoded || used == 0)
        return kCertFailure;
    // One write transaction from the search to the add, so that two registrations
    // of the same certificate (two threads, two processes) cannot both decide to
    // add it.
    if (store.Begin() != CertStore::Ok)
        return kCertFailure;
    std::vector<int64_t> equal;
    if (store.FindExisting(cert, used, equal) != CertStore::Ok)
        return kCertFailure;
    CertStore::Disposition disposition = CertStore::AddReplaceExisting;
    for (size_t i = 0; i < equal.size(); ++i) {
        KeyProvInfo found;
        CertStore::Status status = store.GetKeyProvInfo(equal[i], found);
        if (status != CertStore::Ok) {
            // The entry found first decides as it always did: without readable
            // key-provider information it blocks the registration.
            if (i == 0)
                return kCertFailure;
            continue;
        }
        if (found.containerName == container) {
            disposition = CertStore::AddReplaceExisting;
            break;
        }
        // Looking on past the first entry keeps a certificate that lives in two
        // containers at two entries, instead of adding one more at every read.
        disposition = CertStore::AddAlways;
    }
    KeyProvInfo info;
    info.containerName = container;
    info.providerName = provider;
    info.providerType = kRegistrationProviderType;
    info.flags = 0;
    info.keySpec = keySpec;
    if (store.Add(cert, used, &info, disposition) != CertStore::Ok)
        return kCertFailure;
    return store.Commit() == CertStore::Ok ? kCertOk : kCertFailure;
}

} // namespace

uint32_t KeySpecFromUsage(const uint8_t* cert, uint32_t length, uint32_t* keySpec) {
    std::unique_ptr<X509, X509Deleter> decoded(DecodeCertificate(cert, length));
    if (!decoded)
        return 2;
    int critical = 0;
    std::unique_ptr<ASN1_BIT_STRING, BitStringDeleter> usage(static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(decoded.get(), NID_key_usage, &critical, nullptr)));
    // Absent, repeated or undecodable: there is no intended key usage to go by.
    if (!usage)
        return 0;
    const uint8_t first = usage->length > 0 ? usage->data[0] : 0;
    uint32_t spec = 1;
    if (first & 0x80)
        spec = ((first & 0x40) && (first & 0x20)) ? 1 : 2;
    if (keySpec)
        *keySpec = spec;
    return 0;
}

uint32_t AddCertificateToStore(const uint8_t* cert, uint32_t length, const char* containerName,
                               const char* providerName) {
    if (!cert || !containerName || !*containerName || !providerName || !*providerName ||
        length < 1 || length > kCertMaxLength)
        return kCertInvalidArg;
    try {
        uint32_t keySpec = 0;
        if (KeySpecFromUsage(cert, length, &keySpec) != 0)
            return kCertFailure;
        if (keySpec == 0)
            keySpec = 1;
        return storeCertificate(cert, length, containerName,
                                FitCertText(providerName, kProviderNameMax), keySpec);
    } catch (...) {
        return kCertFailure;
    }
}

int RemoveProviderCertificates(const std::string& providerName) {
    if (providerName.empty() || providerName.front() == '\0')
        return 87;
    try {
        const std::string name = FitCertText(providerName, kProviderNameMax);
        CertStore store;
        CertStore::Status status = store.Open();
        if (status != CertStore::Ok)
            return storeErrorCode(status);
        // The walk and its deletions are one transaction; a stop at an entry that
        // cannot be read keeps the deletions made before it.
        status = store.Begin();
        if (status != CertStore::Ok)
            return storeErrorCode(status);
        std::vector<int64_t> ids;
        status = store.Enumerate(ids);
        int result = storeErrorCode(status);
        for (size_t i = 0; result == 0 && i < ids.size(); ++i) {
            KeyProvInfo info;
            status = store.GetKeyProvInfo(ids[i], info);
            if (status == CertStore::NotFound)
                continue; // no key-provider information: not ours to withdraw
            if (status != CertStore::Ok) {
                result = storeErrorCode(status);
                break;
            }
            if (info.providerName == name && info.providerType == kRegistrationProviderType) {
                status = store.Delete(ids[i]);
                if (status != CertStore::Ok)
                    result = storeErrorCode(status);
            }
        }
        status = store.Commit();
        if (result == 0 && status != CertStore::Ok)
            result = storeErrorCode(status);
        return result;
    } catch (const std::bad_alloc&) {
        return 8;
    } catch (...) {
        return storeErrorCode(CertStore::Failed);
    }
}

uint32_t CheckApplications(FunctionTable& table, TK_HANDLE handle,
                           const std::string& providerName) {
    if (providerName.empty() || providerName.front() == '\0')
        return 87;
    std::vector<char> names(1024 + 1, '\0');
    uint32_t size = 1024;
    uint32_t count = 0;
    if (call(table.TK_EnumApplication, handle, names.data(), &size, &count) != TK_OK || size == 0)
        return 0;
    TK_HANDLE app = 0;
    TK_RV status = TK_OK;
    for (const std::string& name : SplitMultiString(names.data(), std::min<uint32_t>(size, 1024))) {
        status = call(table.TK_OpenApplication, handle, name.c_str(), &app);
        if (status != TK_OK && app == 0)
            return 0;
    }
    return status;
}

uint32_t CheckApplications(TK_HANDLE handle, const std::string& providerName) {
    return CheckApplications(GetFunctionTable(), handle, providerName);
}

bool StoreRegistrationEnabled() {
    return true;
}

void DeviceMonitor::ReregisterAll() {
    if (!monitorReady)
        return;
    const std::string provider = cspName();
    RemoveProviderCertificates(provider);
    const std::vector<DeviceRecord> records = Devices();
    for (const DeviceRecord& record : records) {
        if (record.handle != 0 && CheckApplications(table(), record.handle, provider) != 0)
            return;
        // Marked by handle and reader, as the list may have changed meanwhile.
        WithDevices([&](std::vector<DeviceRecord>& list) {
            for (DeviceRecord& entry : list) {
                if (entry.handle == record.handle && entry.readerName == record.readerName) {
                    entry.certListStale = 1;
                    break;
                }
            }
            return 0;
        });
    }
}

bool DeviceMonitor::RegisterOtherDevices(TK_HANDLE h) {
    const std::vector<DeviceRecord> records = Devices();
    bool listed = false;
    for (const DeviceRecord& record : records)
        listed = listed || record.handle == h;
    if (!listed)
        return true;
    const std::string provider = cspName();
    if (RemoveProviderCertificates(provider) != 0)
        return false;
    for (const DeviceRecord& record : records) {
        if (record.handle != h && record.handle != 0 &&
            CheckApplications(table(), record.handle, provider) != 0)
            return false;
    }
    return true;
}

bool DeviceMonitor::CheckDevice(TK_HANDLE h) {
    if (h == 0)
        return true;
    const std::vector<DeviceRecord> records = Devices();
    for (const DeviceRecord& record : records) {
        if (record.handle == h)
            return CheckApplications(table(), h, cspName()) == 0;
    }
    return true;
}

} // namespace kx
