// The personal certificate store on SQLite (see CertStore.h for the schema).
#include "platform/CertStore.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

namespace kx {

namespace {

// Written as the file's application_id when the schema is created. Open and createSchema refuse a
// file whose id is nonzero and different, answering Corrupt.
constexpr int kApplicationId = 0x4B584D59; // "KXMY"
// Written as user_version of a new store. migrate treats 2 and above as already having the uri
// column.
constexpr int kSchemaVersion = 2;

// Owns a one-use statement and finalizes it when its scope ends.
struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
// A kept statement is reset for its next use when its scope ends, so it never
// holds a read transaction open.
struct StmtReset {
    // Clearing the bindings matters because a later use that binds fewer parameters then writes
    // NULL, not the previous caller's values. Add does this when it has no info or no uri.
    void operator()(sqlite3_stmt* stmt) const {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};
using KeptStmt = std::unique_ptr<sqlite3_stmt, StmtReset>;

// Runs its own write transaction unless the caller already holds one, so a
// multi-statement change is never seen half done.
class ScopedWrite {
public:
    explicit ScopedWrite(CertStore& store) : m_store(store) {}
    // Inside a caller's transaction this joins it and leaves commit and rollback to that caller.
    // m_owned records whether this object started the transaction.
    CertStore::Status begin() {
        if (m_store.InTransaction())
            return CertStore::Ok;
        CertStore::Status status = m_store.Begin();
        m_owned = status == CertStore::Ok;
        return status;
    }
    // Only a transaction this object began is committed. m_owned is cleared first, so the
    // destructor never rolls back after Commit, which rolls back by itself on failure.
    CertStore::Status commit() {
        if (!m_owned)
            return CertStore::Ok;
        m_owned = false;
        return m_store.Commit();
    }
    // Any early return between begin and commit rolls the write back, as on Add's error paths.
    ~ScopedWrite() {
        if (m_owned)
            m_store.Rollback();
    }

private:
    CertStore& m_store;
    bool m_owned = false;
};

// The statement, or none with `rc` saying why.
Stmt prepare(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* raw = nullptr;
    // The -1 length makes SQLite read sql up to its terminating zero. On error SQLite leaves raw
    // null, so callers check rc, not the pointer.
    rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    return Stmt(raw);
}

// Steps through a statement that yields ids; answers the last step's code.
int collectIds(sqlite3_stmt* stmt, std::vector<int64_t>& ids) {
    // Ids are appended, not replaced. SQLITE_DONE means every row was read; any other code means
    // ids holds only the rows before the failure.
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(stmt, 0));
    return rc;
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text. A temporary, such as the result of Sha1Hex in
    // FindExisting, may therefore be bound and destroyed before the step.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

bool readUInt32(sqlite3_stmt* stmt, int column, uint32_t& out) {
    if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER)
        return false;
    sqlite3_int64 value = sqlite3_column_int64(stmt, column);
    // NULL, real and text columns are refused, and so are values outside 0..4294967295. For
    // example, -1 and 4294967296 both fail, so a damaged row gives Unreadable instead of a wrapped
    // number.
    if (value < 0 || value > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool readText(sqlite3_stmt* stmt, int column, std::string& out) {
    // Only a TEXT column is accepted: NULL or a blob leaves out unchanged and answers false. The
    // length comes from sqlite3_column_bytes, so embedded zero bytes survive.
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT)
        return false;
    const unsigned char* text = sqlite3_column_text(stmt, column);
    int bytes = sqlite3_column_bytes(stmt, column);
    out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
    return true;
}

} // namespace

// These are fixed texts for each status. The SQLite detail of a failure is kept separately in
// m_lastError.
const char* CertStoreStatusText(CertStore::Status status) {
    switch (status) {
    case CertStore::Ok:
        return "ok";
    case CertStore::NotFound:
        return "not found";
    case CertStore::BadArgument:
        return "invalid argument";
    case CertStore::CannotOpen:
        return "the store cannot be opened";
    case CertStore::ReadOnly:
        return "the store is read-only";
    case CertStore::Busy:
        return "the store is locked by another program";
    case CertStore::Corrupt:
        return "the store file is damaged or not a certificate store";
    case CertStore::Unreadable:
        return "the entry's key-provider information cannot be read";
    case CertStore::Failed:
        return "store failure";
    }
    // This is reached only for a value outside the enum, such as one cast from an integer.
    return "store failure";
}

CertStore::~CertStore() {
    Close();
}

std::string CertStore::DefaultPath() {
    // KX_CERTSTORE, when set and non-empty, is used as given. XDG_DATA_HOME counts only when
    // absolute. For example, with it unset and HOME=/home/u the result is
    // /home/u/.local/share/kxmanager/MY.sqlite; without HOME the path is relative to the current
    // folder.
    const char* over = std::getenv("KX_CERTSTORE");
    if (over && *over)
        return over;
    std::string base;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.local/share";
    }
    return base + "/kxmanager/MY.sqlite";
}

std::string CertStore::Sha1Hex(const uint8_t* der, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // A null pointer or a failed digest answers an empty string, which Add turns into Failed.
    if (!der || EVP_Digest(der, length, digest, &digestLength, EVP_sha1(), nullptr) != 1)
        return std::string();
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(digestLength * 2);
    // Each byte gives two upper-case digits, high nibble first, so 0x3F becomes "3F" and stored
    // sha1 values are upper-case hex.
    for (unsigned int i = 0; i < digestLength; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0x0F]);
    }
    return hex;
}

CertStore::Status CertStore::fromSqlite(int rc) {
    // DONE and ROW count as success, so step results can be passed straight in. Only failures
    // overwrite m_lastError, with the connection's message when one is open, else the generic text
    // for rc.
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return Ok;
    m_lastError = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    // Extended result codes are on (see Open), so the low byte selects the primary code. For
    // example, SQLITE_BUSY_SNAPSHOT (517) masks to SQLITE_BUSY (5).
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Busy;
    case SQLITE_READONLY:
        return ReadOnly;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Corrupt;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return CannotOpen;
    default:
        return Failed;
    }
}

CertStore::Status CertStore::exec(const char* sql) {
    return fromSqlite(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr));
}

// Each sql is prepared once and reused until finalizeKept. Callers wrap the result in KeptStmt so
// it is reset, not finalized, after use. A failed prepare caches nothing and answers null with rc
// set.
sqlite3_stmt* CertStore::kept(const char* sql, int& rc) {
    auto found = m_kept.find(sql);
    if (found != m_kept.end()) {
        rc = SQLITE_OK;
        return found->second;
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_kept.emplace(sql, stmt);
    return stmt;
}

CertStore::Status CertStore::execKept(const char* sql) {
    int rc = 0;
    // If preparing failed, rc already holds the reason and no step runs. The KeptStmt then holds
    // null, and its deleter is not called.
    KeptStmt stmt(kept(sql, rc));
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt.get());
    return fromSqlite(rc);
}

// The cached statements are owned here, not by any KeptStmt, and must be finalized before the
// connection closes.
void CertStore::finalizeKept() {
    for (auto& entry : m_kept)
        sqlite3_finalize(entry.second);
    m_kept.clear();
}

namespace {

// Creates the missing folders of `folder`, each with mode 0700.
bool createPrivateFolders(const std::filesystem::path& folder, std::string& error) {
    std::filesystem::path made;
    // This walks the path from its first part: "/a/b" tries mkdir on "/", "/a" and "/a/b". EEXIST
    // is ignored for existing parts. Only folders made here get 0700, less the process umask.
    for (const std::filesystem::path& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            error = made.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    std::error_code ec;
    // This catches a last part that exists but is not a folder, which mkdir also answers with
    // EEXIST.
    if (!std::filesystem::is_directory(folder, ec)) {
        error = folder.string() + ": not a folder";
        return false;
    }
    return true;
}

// Makes an empty store file with mode 0600 unless a file is there already; when
// that fails, SQLite's own open reports why in its words.
void createPrivateFile(const std::string& path) {
    // O_EXCL never touches an existing file, and O_NOFOLLOW refuses a symbolic link at the path.
    // In those cases the descriptor is negative and the open below decides.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

CertStore::Status CertStore::Open() {
    return Open(DefaultPath());
}

CertStore::Status CertStore::Open(const std::string& path) {
    // The previous connection is closed and the old error cleared first. A failed Open therefore
    // leaves the object closed, with the reason in m_lastError.
    Close();
    m_lastError.clear();
    if (path.empty())
        return BadArgument;

    // The store is the user's alone: folders it creates are 0700 and a new file
    // 0600 (SQLite gives its journal files the mode of the store file).
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // Only a missing parent is created; an existing folder keeps its mode.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        if (!createPrivateFolders(parent, m_lastError))
            return CannotOpen;
    }
    createPrivateFile(path);

    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        m_lastError = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        // Every open failure other than read-only counts as CannotOpen. A damaged or foreign file
        // usually opens here and is caught by inspect.
        return (rc & 0xFF) == SQLITE_READONLY ? ReadOnly : CannotOpen;
    }
    m_db = db;
    m_path = path;
    // This must precede the other calls so that fromSqlite always receives extended codes, which
    // it masks.
    sqlite3_extended_result_codes(m_db, 1);
    // From here on, every statement waits up to kBusyTimeoutMs for another process's lock before
    // answering busy.
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // In WAL mode NORMAL still survives a killed process whole; only a power cut
    // may lose the last commits. FULL would sync on every registration.
    sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);

    // Inspect before writing anything: a foreign or damaged file stays untouched.
    int applicationId = 0;
    int objects = 0;
    Status status = inspect(applicationId, objects);
    if (status != Ok) {
        Close();
        return status;
    }
    // Id 0 with no schema objects means a new or empty file. A file with tables but id 0 falls to
    // the next branch and is refused.
    if (applicationId == 0 && objects == 0) {
        // A new store is made in WAL mode from the start: its creation then
        // needs no rollback journal and no sync of one.
        useWal();
        status = createSchema();
        if (status != Ok) {
            Close();
            return status;
        }
    } else if (applicationId != kApplicationId) {
        m_lastError = "not a certificate store of this program";
        Close();
        return Corrupt;
    }

    // This also runs for a store just created, where user_version is already 2 and it only sets
    // m_hasUri.
    status = migrate();
    if (status != Ok) {
        Close();
        return status;
    }
    // The columns must be the ones we read; a damaged schema is reported, not mended.
    Stmt check = prepare(m_db,
                         "SELECT id, der, sha1, container, provider, provider_type, flags, "
                         "key_spec FROM certs LIMIT 0",
                         rc);
    // Preparing compiles against the schema, so a missing table or column fails here without
    // reading a row. A generic failure is reported as Corrupt.
    if (rc != SQLITE_OK) {
        status = fromSqlite(rc);
        Close();
        return status == Failed ? Corrupt : status;
    }
    check.reset();
    // Repeated for existing files, which may still be in rollback mode. It returns at once when
    // the mode is already WAL.
    useWal();
    return Ok;
}

// Version 1 stores gain the uri column. Another process may migrate at the
// same time: the version is read again inside the write transaction.
CertStore::Status CertStore::migrate() {
    // Each call reads user_version in its own statement. The second read happens only after BEGIN
    // IMMEDIATE holds the write lock.
    auto version = [this](int& value) {
        int rc = 0;
        Stmt stmt = prepare(m_db, "PRAGMA user_version", rc);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW)
            return fromSqlite(rc);
        value = sqlite3_column_int(stmt.get(), 0);
        return Ok;
    };
    int current = 0;
    Status status = version(current);
    if (status != Ok)
        return status;
    m_hasUri = current >= 2;
    // A read-only connection leaves a version 1 file as it is, and Get then reads uri as NULL.
    if (m_hasUri || sqlite3_db_readonly(m_db, "main") == 1)
        return Ok;
    status = Begin();
    // BEGIN can still answer ReadOnly when writing fails although the connection is not read-only.
    // The store is then used as version 1.
    if (status == ReadOnly)
        return Ok; // read as version 1
    if (status != Ok)
        return status;
    status = version(current);
    if (status == Ok && current < 2)
        status = exec("ALTER TABLE certs ADD COLUMN uri TEXT; PRAGMA user_version=2;");
    if (status != Ok) {
        Rollback();
        return status;
    }
    status = Commit();
    // m_hasUri stays false when the commit fails; Commit has already rolled back.
    m_hasUri = status == Ok;
    return status;
}

CertStore::Status CertStore::inspect(int& applicationId, int& objects) {
    // One statement is one read transaction: a schema that another process
    // commits meanwhile is seen whole or not at all, never as tables without our
    // application id.
    int rc = 0;
    Stmt stmt = prepare(m_db,
                        "SELECT (SELECT application_id FROM pragma_application_id),"
                        " (SELECT count(*) FROM sqlite_master)",
                        rc);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        Status status = fromSqlite(rc);
        // A query that ends without a row is no valid store, so Ok from DONE becomes Corrupt.
        return status == Ok ? Corrupt : status;
    }
    applicationId = sqlite3_column_int(stmt.get(), 0);
    objects = sqlite3_column_int(stmt.get(), 1);
    return Ok;
}

void CertStore::useWal() {
    // A read-only connection cannot switch the mode, so the file keeps the mode it has.
    if (sqlite3_db_readonly(m_db, "main") == 1)
        return;
    // WAL lets readers go on while one process writes. The mode is kept in the
    // file, but SQLite refuses the switch inside a transaction and answers busy at
    // once, without its busy handler, while another connection holds a lock, so a
    // store created by several processes at once is switched here, retrying
    // within the busy time-out. A store left in rollback mode still works, only
    // with less concurrency.
    constexpr int kPauseMs = 10;
    // This makes at most kBusyTimeoutMs / 10 + 1 attempts, e.g. 101 for a time-out of 1000 ms.
    // Only the pauses are counted, not the time the statements take.
    for (int waited = 0; waited <= kBusyTimeoutMs; waited += kPauseMs) {
        int rc = 0;
        Stmt stmt = prepare(m_db, "PRAGMA journal_mode", rc);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            const auto* mode = sqlite3_column_text(stmt.get(), 0);
            if (mode && sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") == 0)
                return;
        }
        // The query is finalized before the switch, so it no longer holds a read open while the
        // mode changes.
        stmt.reset();
        rc = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // Only busy and locked are retried. Success or any other error ends the loop, and an error
        // leaves the file in its current mode.
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    }
}

CertStore::Status CertStore::createSchema() {
    // Begin refuses a read-only file before anything is written.
    Status status = Begin();
    if (status != Ok)
        return status;
    // Another process may have created the schema while we waited for the lock.
    int applicationId = 0;
    int objects = 0;
    status = inspect(applicationId, objects);
    // Tables are created only while the file is still empty. A schema another process made
    // meanwhile with this program's id is accepted as it is.
    if (status == Ok && applicationId == 0 && objects == 0) {
        status = exec("CREATE TABLE certs ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " der BLOB NOT NULL,"
                      " sha1 TEXT NOT NULL,"
                      " container TEXT,"
                      " provider TEXT,"
                      " provider_type INTEGER,"
                      " flags INTEGER,"
                      " key_spec INTEGER,"
                      " uri TEXT);"
                      "CREATE INDEX certs_sha1 ON certs(sha1);");
        if (status == Ok) {
            std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                  "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
            status = exec(pragmas.c_str());
        }
    } else if (status == Ok && applicationId != kApplicationId) {
        m_lastError = "not a certificate store of this program";
        status = Corrupt;
    }
    if (status != Ok) {
        Rollback();
        return status;
    }
    return Commit();
}

void CertStore::Close() {
    if (!m_db)
        return;
    // An open transaction is rolled back before closing, so uncommitted changes never persist.
    if (m_inTransaction)
        Rollback();
    // Cached statements are finalized first so none of them keeps the connection alive past
    // sqlite3_close_v2.
    finalizeKept();
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void CertStore::Detach() {
    if (!m_db)
        return;
    int on = 1;
    // The connection closes without a checkpoint and keeps the WAL file on disk, so committed
    // changes stay in the WAL for the next connection to read.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    Close();
}

// Drops the connection, the cached statements and the transaction flag without any SQLite call:
// nothing is finalized, rolled back or closed. The destructor's Close then does nothing.
void CertStore::Abandon() {
    m_kept.clear();
    m_db = nullptr;
    m_inTransaction = false;
}

// Checks the open connection, not the file's permissions on disk: a connection that SQLite opened
// read-only answers ReadOnly.
CertStore::Status CertStore::checkWritable() {
    if (!m_db)
        return BadArgument;
    if (sqlite3_db_readonly(m_db, "main") == 1) {
        m_lastError = "the store file is read-only";
        return ReadOnly;
    }
    return Ok;
}

CertStore::Status CertStore::Begin() {
    // Transactions do not nest here; a second Begin is BadArgument. ScopedWrite avoids this by
    // checking InTransaction first.
    if (m_inTransaction)
        return BadArgument;
    Status status = checkWritable();
    if (status != Ok)
        return status;
    // IMMEDIATE takes the write lock now (waiting up to the busy time-out), so
    // what this transaction reads cannot be changed by another writer before it
    // writes.
    status = execKept("BEGIN IMMEDIATE");
    m_inTransaction = status == Ok;
    return status;
}

CertStore::Status CertStore::Commit() {
    if (!m_inTransaction)
        return BadArgument;
    Status status = execKept("COMMIT");
    // A failed COMMIT, e.g. busy past the time-out, is rolled back here, so m_inTransaction is
    // never left set on a transaction that could not end.
    if (status != Ok) {
        Rollback();
        return status;
    }
    m_inTransaction = false;
    return Ok;
}

void CertStore::Rollback() {
    if (!m_inTransaction)
        return;
    // Uses plain exec, not a kept statement, so it runs even when preparing fails. The result is
    // ignored and the flag is cleared either way.
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    m_inTransaction = false;
}

CertStore::Status CertStore::Savepoint() {
    if (!m_inTransaction)
        return BadArgument;
    // Every entry uses the one name kx_entry, so the rollback and release below act on the most
    // recent savepoint of that name.
    return execKept("SAVEPOINT kx_entry");
}

CertStore::Status CertStore::ReleaseSavepoint() {
    if (!m_inTransaction)
        return BadArgument;
    return execKept("RELEASE kx_entry");
}

CertStore::Status CertStore::RollbackToSavepoint() {
    if (!m_inTransaction)
        return BadArgument;
    Status status = execKept("ROLLBACK TO kx_entry");
    // ROLLBACK TO keeps the savepoint open, so it is released afterwards to leave the outer
    // transaction as it was before Savepoint.
    if (status == Ok)
        status = execKept("RELEASE kx_entry");
    if (status != Ok || sqlite3_get_autocommit(m_db)) {
        // SQLite ended the transaction itself (an I/O error, a full disk).
        Rollback();
        return status == Ok ? Failed : status;
    }
    return Ok;
}

// Answers Ok for a row, NotFound when the query yields none, or else the mapped error. Callers
// read only the first row.
CertStore::Status CertStore::stepRow(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE)
        return NotFound;
    return rc == SQLITE_ROW ? Ok : fromSqlite(rc);
}

CertStore::Status CertStore::stepChange(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
        return fromSqlite(rc);
    // sqlite3_changes counts the rows of this statement, so an UPDATE or DELETE of a missing id
    // answers NotFound.
    return sqlite3_changes(m_db) > 0 ? Ok : NotFound;
}

CertStore::Status CertStore::FindExisting(const uint8_t* der, size_t length,
                                          std::vector<int64_t>& ids) {
    ids.clear();
    // The length must fit the int that binding takes; zero and anything above INT32_MAX are
    // refused.
    if (!m_db || !der || length == 0 || length > static_cast<size_t>(INT32_MAX))
        return BadArgument;
    int rc = 0;
    // The sha1 index narrows the search, and comparing der as well keeps apart certificates that
    // share a digest. Ids come in ascending order.
    KeptStmt stmt(kept("SELECT id FROM certs WHERE sha1 = ?1 AND der = ?2 ORDER BY id", rc));
    if (rc != SQLITE_OK)
        return fromSqlite(rc);
    bindText(stmt.get(), 1, Sha1Hex(der, length));
    // SQLITE_STATIC means der must stay valid until the statement is reset, which KeptStmt does on
    // return.
    sqlite3_bind_blob(stmt.get(), 2, der, static_cast<int>(length), SQLITE_STATIC);
    return fromSqlite(collectIds(stmt.get(), ids));
}

CertStore::Status CertStore::GetKeyProvInfo(int64_t id, KeyProvInfo& info) {
    if (!m_db)
        return BadArgument;
    int rc = 0;
    KeptStmt stmt(kept(
        "SELECT container, provider, provider_type, flags, key_spec FROM certs WHERE id = ?1", rc));
    if (rc != SQLITE_OK)
        return fromSqlite(rc);
    sqlite3_bind_int64(stmt.get(), 1, id);
    Status status = stepRow(stmt.get());
    if (status != Ok)
        return status;
    // A row whose five provider columns are all NULL, as Add writes when it has no info, has no
    // key-provider information. That answers NotFound, not Unreadable.
    bool allNull = true;
    for (int column = 0; column < 5; ++column)
        allNull = allNull && sqlite3_column_type(stmt.get(), column) == SQLITE_NULL;
    if (allNull)
        return NotFound;
    // Columns are read into a local first, so info stays unchanged when any column is malformed.
    KeyProvInfo read;
    if (!readText(stmt.get(), 0, read.containerName) ||
        !readText(stmt.get(), 1, read.providerName) ||
        !readUInt32(stmt.get(), 2, read.providerType) || !readUInt32(stmt.get(), 3, read.flags) ||
        !readUInt32(stmt.get(), 4, read.keySpec)) {
        m_lastError = "malformed key-provider information";
        return Unreadable;
    }
    info = std::move(read);
    return Ok;
}

CertStore::Status CertStore::SetKeyProvInfo(int64_t id, const KeyProvInfo& info) {
    Status status = checkWritable();
    if (status != Ok)
        return status;
    int rc = 0;
    // Prepared on each call rather than cached. All five columns are overwritten.
    Stmt stmt = prepare(m_db,
                        "UPDATE certs SET container = ?2, provider = ?3, provider_type = ?4,"
                        " flags = ?5, key_spec = ?6 WHERE id = ?1",
                        rc);
    if (rc != SQLITE_OK)
        return fromSqlite(rc);
    sqlite3_bind_int64(stmt.get(), 1, id);
    bindText(stmt.get(), 2, info.containerName);
    bindText(stmt.get(), 3, info.providerName);
    // The three numbers are uint32 values stored as int64, so they always read back within
    // readUInt32's range.
    sqlite3_bind_int64(stmt.get(), 4, info.providerType);
    sqlite3_bind_int64(stmt.get(), 5, info.flags);
    sqlite3_bind_int64(stmt.get(), 6, info.keySpec);
    return stepChange(stmt.get());
}

CertStore::Status CertStore::Add(const uint8_t* der, size_t length, const KeyProvInfo* info,
                                 Disposition disposition, int64_t* id, const std::string& uri) {
    if (!m_db || !der || length == 0 || length > static_cast<size_t>(INT32_MAX))
        return BadArgument;
    // Only these two dispositions are handled; any other value is BadArgument before anything is
    // written.
    if (disposition != AddReplaceExisting && disposition != AddAlways)
        return BadArgument;
    Status status = checkWritable();
    if (status != Ok)
        return status;
    const std::string sha1 = Sha1Hex(der, length);
    if (sha1.empty())
        return Failed;

    // The duplicate search, the write and the deletions form one transaction. Any early return
    // below rolls back through ScopedWrite.
    ScopedWrite write(*this);
    status = write.begin();
    if (status != Ok)
        return status;

    std::vector<int64_t> same;
    // Duplicates share the certificate and the container, and IS matches NULL to NULL. For
    // example, two adds without info replace each other, while AddAlways always inserts a new row.
    if (disposition == AddReplaceExisting) {
        int rc = 0;
        KeptStmt stmt(kept(
            "SELECT id FROM certs WHERE sha1 = ?1 AND der = ?2 AND container IS ?3 ORDER BY id",
            rc));
        if (rc != SQLITE_OK)
            return fromSqlite(rc);
        bindText(stmt.get(), 1, sha1);
        sqlite3_bind_blob(stmt.get(), 2, der, static_cast<int>(length), SQLITE_STATIC);
        if (info)
            bindText(stmt.get(), 3, info->containerName);
        else
            sqlite3_bind_null(stmt.get(), 3);
        rc = collectIds(stmt.get(), same);
        if (rc != SQLITE_DONE)
            return fromSqlite(rc);
    }

    // With no duplicate a row is inserted. Otherwise the lowest duplicate id is overwritten in
    // place and keeps its id. The INSERT never uses ?1.
    const char* sql = same.empty()
                          ? "INSERT INTO certs (der, sha1, container, provider, provider_type, "
                            "flags, key_spec, uri) VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
                          : "UPDATE certs SET der = ?2, sha1 = ?3, container = ?4, provider = ?5, "
                            "provider_type = ?6, flags = ?7, key_spec = ?8, uri = ?9 WHERE id = ?1";
    // A version 1 store opened read-only never gets here (checkWritable).
    if (!m_hasUri)
        return Failed;
    int rc = 0;
    KeptStmt stmt(kept(sql, rc));
    if (rc != SQLITE_OK)
        return fromSqlite(rc);
    if (!same.empty())
        sqlite3_bind_int64(stmt.get(), 1, same.front());
    sqlite3_bind_blob(stmt.get(), 2, der, static_cast<int>(length), SQLITE_STATIC);
    bindText(stmt.get(), 3, sha1);
    // Without info, parameters 4 to 8 stay unbound and are stored as NULL. An empty uri is
    // likewise stored as NULL.
    if (info) {
        bindText(stmt.get(), 4, info->containerName);
        bindText(stmt.get(), 5, info->providerName);
        sqlite3_bind_int64(stmt.get(), 6, info->providerType);
        sqlite3_bind_int64(stmt.get(), 7, info->flags);
        sqlite3_bind_int64(stmt.get(), 8, info->keySpec);
    }
    if (!uri.empty())
        bindText(stmt.get(), 9, uri);
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE)
        return fromSqlite(rc);
    // Example: duplicates at ids 3 and 7 mean row 3 is updated, row 7 is deleted below, and 3 is
    // reported.
    const int64_t newId = same.empty() ? sqlite3_last_insert_rowid(m_db) : same.front();

    // Earlier duplicates of this very entry (same certificate, same container)
    // collapse into the one just written.
    for (size_t i = 1; i < same.size(); ++i) {
        // A failed deletion, NotFound included, ends the add; ScopedWrite then rolls back a
        // transaction it began.
        status = Delete(same[i]);
        if (status != Ok)
            return status;
    }
    // Inside a caller's transaction nothing is committed here, and *id is set although the
    // caller's commit decides what persists.
    status = write.commit();
    if (status == Ok && id)
        *id = newId;
    return status;
}

CertStore::Status CertStore::Enumerate(std::vector<int64_t>& ids) {
    ids.clear();
    if (!m_db)
        return BadArgument;
    int rc = 0;
    // Prepared for this call and finalized on return, so the read does not outlive it.
    Stmt stmt = prepare(m_db, "SELECT id FROM certs ORDER BY id", rc);
    if (rc != SQLITE_OK)
        return fromSqlite(rc);
    return fromSqlite(collectIds(stmt.get(), ids));
}

CertStore::Status CertStore::Get(int64_t id, StoreEntry& entry) {
    if (!m_db)
        return BadArgument;
    int rc = 0;
    // A version 1 store has no uri column, so NULL is selected in its place and entry.uri stays
    // empty.
    Stmt stmt = prepare(m_db,
                        m_hasUri ? "SELECT der, sha1, uri FROM certs WHERE id = ?1"
                                 : "SELECT der, sha1, NULL FROM certs WHERE id = ?1",
                        rc);
    if (rc != SQLITE_OK)
        return fromSqlite(rc);
    sqlite3_bind_int64(stmt.get(), 1, id);
    Status status = stepRow(stmt.get());
    if (status != Ok)
        return status;
    entry.id = id;
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
    int size = sqlite3_column_bytes(stmt.get(), 0);
    // A NULL or empty blob gives a null pointer, and der is then emptied instead of being read
    // from it.
    entry.der.assign(bytes, bytes + (bytes ? size : 0));
    entry.sha1Hex.clear();
    // readText leaves its output unchanged unless the column is text, hence the clears before each
    // call.
    readText(stmt.get(), 1, entry.sha1Hex);
    entry.uri.clear();
    readText(stmt.get(), 2, entry.uri);
    return Ok;
}

// Delete opens no transaction of its own; within Add it runs inside Add's. A missing id answers
// NotFound.
CertStore::Status CertStore::Delete(int64_t id) {
    Status status = checkWritable();
    if (status != Ok)
        return status;
    int rc = 0;
    KeptStmt stmt(kept("DELETE FROM certs WHERE id = ?1", rc));
    if (rc != SQLITE_OK)
        return fromSqlite(rc);
    sqlite3_bind_int64(stmt.get(), 1, id);
    return stepChange(stmt.get());
}

} // namespace kx
