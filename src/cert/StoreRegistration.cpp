// Registration of token certificates in the personal store with key-provider
// information naming their token container, and the withdrawal of a provider's
// registrations.
#include "cert/StoreRegistration.h"

#include "cert/CertDetails.h"
#include "cert/CertParser.h"
#include "cert/DecodedCert.h"
#include "platform/CertStore.h"

#include <QLoggingCategory>

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

namespace kx {

namespace {

Q_LOGGING_CATEGORY(lcRegistration, "kx.store", QtWarningMsg)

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

// What must stay the same for a kept store connection to stand for a fresh
// open: the store file (and its folder) untouched by anyone else, and the same
// process and user. Whatever another program changes in the file itself goes
// through the write-ahead log, which SQLite checks on every transaction.
struct StoreIdentity {
    pid_t pid = 0;
    uid_t euid = 0;
    struct stat file {};
    struct stat folder {};

    static bool sameStat(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
               a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }
    static bool read(const std::string& path, StoreIdentity& out) {
        out.pid = getpid();
        out.euid = geteuid();
        std::string folder = std::filesystem::path(path).parent_path().string();
        if (folder.empty())
            folder = ".";
        return ::stat(path.c_str(), &out.file) == 0 && ::stat(folder.c_str(), &out.folder) == 0;
    }
    bool operator==(const StoreIdentity& other) const {
        return pid == other.pid && euid == other.euid && sameStat(file, other.file) &&
               sameStat(folder, other.folder);
    }
};

// A registration pass adds hundreds of certificates one by one; each thread
// keeps its store connection between them instead of opening the store (and
// creating and removing its log files) every time. Each registration is still
// one transaction of its own. Any change to the file or its folder from outside,
// another store path, a failure or a fork drops the kept connection, so
// registrations behave as if each opened the store afresh.
//
// Inside a registration pass the registrations share one transaction, begun
// with the first of them and committed when the pass ends; each one is a
// savepoint inside it.
class KeptStore {
public:
    ~KeptStore() { drop(); }

    void beginPass() { ++m_passDepth; }
    bool inPass() const { return m_passDepth > 0; }
    // Commits what the pass registered; 0, or 0x88000008 when the commit failed
    // (the pass's registrations are then lost, as a crash would have lost them).
    uint32_t endPass() {
        if (m_passDepth == 0 || --m_passDepth > 0 || !m_store.IsOpen() || !m_store.InTransaction())
            return kCertOk;
        const CertStore::Status status = m_store.Commit();
        if (status != CertStore::Ok) {
            qCWarning(lcRegistration) << "the registrations of a pass could not be committed:"
                                      << CertStoreStatusText(status) << m_store.LastError().c_str();
            drop();
            return kCertFailure;
        }
        keep();
        return kCertOk;
    }

    // The open store at `path`, or null when it cannot be opened.
    CertStore* acquire(const std::string& path) {
        if (m_store.IsOpen()) {
            StoreIdentity now;
            if (m_path == path && StoreIdentity::read(path, now) && now == m_identity)
                return &m_store;
            drop();
        }
        if (m_store.Open(path) != CertStore::Ok) {
            m_store.Close();
            return nullptr;
        }
        if (!StoreIdentity::read(path, m_identity)) {
            m_store.Close();
            return nullptr;
        }
        m_path = path;
        return &m_store;
    }
    // After a successful registration: remembers the file as this connection
    // left it, so its own writes do not count as a change from outside.
    void keep() {
        if (!StoreIdentity::read(m_path, m_identity))
            drop();
    }
    void drop() {
        if (!m_store.IsOpen())
            return;
        StoreIdentity now;
        if (m_identity.pid != getpid())
            m_store.Abandon();
        else if (StoreIdentity::read(m_path, now) && now.file.st_dev == m_identity.file.st_dev &&
                 now.file.st_ino == m_identity.file.st_ino)
            m_store.Close();
        else
            m_store.Detach(); // the path now names another file (or none)
    }

private:
    CertStore m_store;
    std::string m_path;
    StoreIdentity m_identity;
    int m_passDepth = 0;
};

KeptStore& keptStore() {
    static thread_local KeptStore kept;
    return kept;
}

// Keeps the connection only when the registration got through; every other
// way out (including an exception) rolls back and closes, as a fresh open would
// have left things.
class StoreLease {
public:
    explicit StoreLease(KeptStore& kept) : m_kept(kept) {}
    ~StoreLease() {
        if (m_keep)
            m_kept.keep();
        else
            m_kept.drop();
    }
    void keep() { m_keep = true; }

private:
    KeptStore& m_kept;
    bool m_keep = false;
};

uint32_t keySpecOf(const DecodedCert& decoded) {
    int critical = 0;
    std::unique_ptr<ASN1_BIT_STRING, BitStringDeleter> usage(
        static_cast<ASN1_BIT_STRING*>(decoded.Extension(NID_key_usage, &critical)));
    // Absent, repeated or undecodable: there is no intended key usage to go by.
    if (!usage)
        return 0;
    const uint8_t first = usage->length > 0 ? usage->data[0] : 0;
    uint32_t spec = 1;
    if (first & 0x80)
        spec = ((first & 0x40) && (first & 0x20)) ? 1 : 2;
    return spec;
}

// The registration itself, inside the caller's transaction: nothing is written
// when an equal certificate already stands for the same container with the
// same key-provider information.
uint32_t registerInto(CertStore& store, const uint8_t* cert, uint32_t used, const KeyProvInfo& info,
                      const std::string& uri) {
    std::vector<int64_t> equal;
    if (store.FindExisting(cert, used, equal) != CertStore::Ok)
        return kCertFailure;
    CertStore::Disposition disposition = CertStore::AddReplaceExisting;
    bool decided = false;
    size_t sameContainer = 0;
    bool unchanged = false;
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
        if (found.containerName == info.containerName) {
            if (!decided)
                disposition = CertStore::AddReplaceExisting;
            decided = true;
            ++sameContainer;
            StoreEntry entry;
            unchanged = found.providerName == info.providerName &&
                        found.providerType == info.providerType && found.flags == info.flags &&
                        found.keySpec == info.keySpec &&
                        store.Get(equal[i], entry) == CertStore::Ok && entry.uri == uri;
            continue;
        }
        // Looking on past the first entry keeps a certificate that lives in two
        // containers at two entries, instead of adding one more at every read.
        if (!decided)
            disposition = CertStore::AddAlways;
    }
    // The replacement would write what already stands: a token inserted again
    // costs a read.
    if (sameContainer == 1 && unchanged)
        return kCertOk;
    if (store.Add(cert, used, &info, disposition, nullptr, uri) != CertStore::Ok)
        return kCertFailure;
    return kCertOk;
}

uint32_t storeCertificate(const uint8_t* cert, uint32_t used, const std::string& container,
                          const std::string& provider, uint32_t keySpec, const std::string& uri) {
    KeptStore& kept = keptStore();
    StoreLease lease(kept);
    CertStore* opened = kept.acquire(CertStore::DefaultPath());
    if (!opened)
        return kCertFailure;
    CertStore& store = *opened;
    KeyProvInfo info;
    info.containerName = container;
    info.providerName = provider;
    info.providerType = kRegistrationProviderType;
    info.flags = 0;
    info.keySpec = keySpec;
    if (kept.inPass()) {
        // The pass's transaction, begun by its first registration; this one is
        // a savepoint in it and, when it fails, is undone alone.
        if (!store.InTransaction() && store.Begin() != CertStore::Ok)
            return kCertFailure;
        if (store.Savepoint() != CertStore::Ok)
            return kCertFailure;
        const uint32_t result = registerInto(store, cert, used, info, uri);
        if (result == kCertOk && store.ReleaseSavepoint() == CertStore::Ok) {
            lease.keep();
            return kCertOk;
        }
        if (store.RollbackToSavepoint() == CertStore::Ok)
            lease.keep();
        return kCertFailure;
    }
    // One write transaction from the search to the add, so that two registrations
    // of the same certificate (two threads, two processes) cannot both decide to
    // add it.
    if (store.Begin() != CertStore::Ok)
        return kCertFailure;
    if (registerInto(store, cert, used, info, uri) != kCertOk)
        return kCertFailure;
    if (store.Commit() != CertStore::Ok)
        return kCertFailure;
    lease.keep();
    return kCertOk;
}

} // namespace

uint32_t KeySpecFromUsage(const uint8_t* cert, uint32_t length, uint32_t* keySpec) {
    DecodedCert decoded;
    if (!decoded.Decode(cert, length))
        return 2;
    const uint32_t spec = keySpecOf(decoded);
    if (spec != 0 && keySpec)
        *keySpec = spec;
    return 0;
}

uint32_t AddCertificateToStore(const uint8_t* cert, uint32_t length, const char* containerName,
                               const char* providerName, const char* uri) {
    DecodedCert decoded;
    if (cert && length >= 1 && length <= kCertMaxLength)
        decoded.Decode(cert, length);
    return AddCertificateToStore(decoded, cert, length, containerName, providerName, uri);
}

uint32_t AddCertificateToStore(const DecodedCert& decoded, const uint8_t* cert, uint32_t length,
                               const char* containerName, const char* providerName,
                               const char* uri) {
    if (!cert || !containerName || !*containerName || !providerName || !*providerName ||
        length < 1 || length > kCertMaxLength)
        return kCertInvalidArg;
    try {
        // The key usage and the length of the encoding both come from the one
        // decode.
        if (!decoded.IsValid() || decoded.EncodedLength() == 0 || decoded.EncodedLength() > length)
            return kCertFailure;
        uint32_t keySpec = keySpecOf(decoded);
        if (keySpec == 0)
            keySpec = 1;
        return storeCertificate(cert, decoded.EncodedLength(), containerName,
                                FitCertText(providerName, kProviderNameMax), keySpec,
                                uri != nullptr ? uri : "");
    } catch (...) {
        return kCertFailure;
    }
}

uint32_t OpenRegistrationStore() {
    try {
        KeptStore& kept = keptStore();
        StoreLease lease(kept);
        if (!kept.acquire(CertStore::DefaultPath())) {
            qCWarning(lcRegistration) << "the certificate store" << CertStore::DefaultPath().c_str()
                                      << "cannot be opened; registrations will try again";
            return kCertFailure;
        }
        lease.keep();
        return kCertOk;
    } catch (...) {
        return kCertFailure;
    }
}

void BeginRegistrationPass() {
    keptStore().beginPass();
}

uint32_t EndRegistrationPass() {
    try {
        return keptStore().endPass();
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
        // Logs why the store refused the withdrawal; the result stays as it was.
        auto refused = [&store](int result, const char* step) {
            qCWarning(lcRegistration, "%s failed on the store %s: %s", step,
                      CertStore::DefaultPath().c_str(), store.LastError().c_str());
            return result;
        };
        CertStore::Status status = store.Open();
        if (status != CertStore::Ok)
            return refused(storeErrorCode(status), "opening for a withdrawal");
        // The walk and its deletions are one transaction; a stop at an entry that
        // cannot be read keeps the deletions made before it.
        status = store.Begin();
        if (status != CertStore::Ok)
            return refused(storeErrorCode(status), "starting a withdrawal");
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
        return result == 0 ? 0 : refused(result, "withdrawing a provider's certificates");
    } catch (const std::bad_alloc&) {
        return 8;
    } catch (...) {
        return storeErrorCode(CertStore::Failed);
    }
}

} // namespace kx
