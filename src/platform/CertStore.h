// The user's personal certificate store ("MY"): an SQLite database per user that
// keeps each certificate's DER bytes with the key-provider information naming the
// token container that holds its private key. Other programs of the desktop read
// it; the manager registers token certificates in it and withdraws them again.
//
// Default file: $XDG_DATA_HOME/kxmanager/MY.sqlite (~/.local/share/kxmanager/...);
// the environment variable KX_CERTSTORE names another file (tests, sandboxes).
//
// Schema (application_id 0x4B584D59 "KXMY", user_version 2):
//
//   CREATE TABLE certs (
//       id            INTEGER PRIMARY KEY AUTOINCREMENT,
//       der           BLOB    NOT NULL,  -- the encoded X.509 certificate
//       sha1          TEXT    NOT NULL,  -- SHA-1 of der, 40 upper-case hex digits
//       container     TEXT,              -- key-provider information: all five
//       provider      TEXT,              --   columns NULL = the entry has none;
//       provider_type INTEGER,           --   all five set (texts, integers) = it
//       flags         INTEGER,           --   has one; anything else is an entry
//       key_spec      INTEGER,           --   whose information cannot be read
//       uri           TEXT               -- RFC 7512 PKCS #11 URI of the certificate
//   );                                   --   on its token, NULL when unknown
//   CREATE INDEX certs_sha1 ON certs(sha1);
//
// A store of version 1 (without uri) gains the column, empty, when it is first
// opened for writing; opened read-only it is read as it is, without URIs.
//
// Two entries with the same certificate are allowed (one per key container). The
// database runs in WAL mode with a 5 s busy time-out; every change is a single
// transaction, so the manager's two threads and other processes can use the store
// at once and a process killed in the middle never leaves half an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kx {

// What CRYPT_KEY_PROV_INFO carries for us (provider parameters: always none).
struct KeyProvInfo {
    std::string containerName;
    std::string providerName;
    uint32_t providerType = 0;
    uint32_t flags = 0;
    uint32_t keySpec = 0;
};

struct StoreEntry {
    int64_t id = 0;
    std::vector<uint8_t> der;
    std::string sha1Hex;
    std::string uri; // empty when the entry has none
};

class CertStore {
public:
    enum Status {
        Ok = 0,
        NotFound,    // no such entry, or the entry has no key-provider information
        BadArgument, // empty certificate, store not open, unknown disposition
        CannotOpen,  // the file or its folder cannot be created or opened
        ReadOnly,    // the file (or its folder) does not allow writing
        Busy,        // another connection held the store longer than the time-out
        Corrupt,     // not a database, a damaged one, or another program's database
        Unreadable,  // the entry's key-provider information is malformed
        Failed,      // any other SQLite failure
    };

    // CertAddCertificateContextToStore dispositions the program uses.
    enum Disposition : uint32_t {
        AddReplaceExisting = 3, // replaces the entry of the same certificate and container
        AddAlways = 4,          // adds a further entry whatever is stored
    };

    static constexpr int kBusyTimeoutMs = 5000;

    CertStore() = default;
    ~CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    // KX_CERTSTORE when set and not empty, else the per-user default.
    static std::string DefaultPath();
    // Upper-case hex SHA-1 of the bytes.
    static std::string Sha1Hex(const uint8_t* der, size_t length);

    // Opens (creating file, folder and schema when missing) the given store, or
    // DefaultPath(). A file that is not ours is refused without being written.
    Status Open();
    Status Open(const std::string& path);
    void Close();
    // Closes without touching the files any more: no checkpoint, and the
    // write-ahead log and shared-memory files stay. For a connection whose file
    // was replaced meanwhile, so that closing it cannot disturb the new store.
    void Detach();
    // Forgets the connection without closing it: a child process must not close
    // what its parent still uses.
    void Abandon();
    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Path() const { return m_path; }
    // SQLite's text for the last failure (for tools; empty when none).
    const std::string& LastError() const { return m_lastError; }

    // An explicit write transaction (BEGIN IMMEDIATE) spanning several calls, so a
    // find-then-add or an enumerate-then-delete cannot interleave with another
    // writer. Calls outside one run in their own transaction.
    Status Begin();
    Status Commit();
    void Rollback();
    bool InTransaction() const { return m_inTransaction; }
    // Inside a transaction of Begin: a savepoint around one change, so that a
    // change that fails can be undone alone. RollbackToSavepoint undoes what was
    // done since Savepoint and ends the savepoint; when it fails the whole
    // transaction is gone (rolled back).
    Status Savepoint();
    Status ReleaseSavepoint();
    Status RollbackToSavepoint();

    // Ids of the entries holding the same encoded certificate, oldest first.
    Status FindExisting(const uint8_t* der, size_t length, std::vector<int64_t>& ids);
    // NotFound when the entry has no key-provider information (or does not
    // exist), Unreadable when its information is malformed.
    Status GetKeyProvInfo(int64_t id, KeyProvInfo& info);
    Status SetKeyProvInfo(int64_t id, const KeyProvInfo& info);
    // Adds the certificate with its key-provider information (or none). With
    // AddReplaceExisting the entries of the same certificate and the same
    // container are replaced by this one (the oldest keeps its id); otherwise, and
    // with AddAlways, a new entry is made. `uri` (empty: none) says where the
    // certificate lives on its token.
    Status Add(const uint8_t* der, size_t length, const KeyProvInfo* info, Disposition disposition,
               int64_t* id = nullptr, const std::string& uri = std::string());
    // Ids of every entry, oldest first. Deleting entries of the list while walking
    // it is allowed.
    Status Enumerate(std::vector<int64_t>& ids);
    Status Get(int64_t id, StoreEntry& entry);
    Status Delete(int64_t id);

private:
    Status fromSqlite(int rc);
    Status exec(const char* sql);
    // A statement kept prepared on the connection while it stays open (keyed by
    // the text's address: literals only); null with `rc` saying why.
    sqlite3_stmt* kept(const char* sql, int& rc);
    Status execKept(const char* sql);
    void finalizeKept();
    Status createSchema();
    Status inspect(int& applicationId, int& objects);
    Status migrate();
    void useWal();
    Status checkWritable();
    // One step of a statement that reads an entry: NotFound when there is none.
    Status stepRow(sqlite3_stmt* stmt);
    // One step of a statement that changes an entry: NotFound when none changed.
    Status stepChange(sqlite3_stmt* stmt);

    sqlite3* m_db = nullptr;
    std::string m_path;
    std::string m_lastError;
    bool m_inTransaction = false;
    std::map<const char*, sqlite3_stmt*> m_kept;
    bool m_hasUri = false; // a store of version 1 opened read-only has no uri column
};

const char* CertStoreStatusText(CertStore::Status status);

} // namespace kx
