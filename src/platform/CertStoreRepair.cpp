// Check and repair of the certificate store file (see the header).
#include "platform/CertStoreRepair.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace kx {

namespace {

// Deleter that closes a connection when its holder goes out of scope, so `Check` and `Repair`
// close the file on every early return.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
// Deleter for statements; in `Check` the statement is declared after the connection, so it is
// finalized first, as SQLite requires before a close can succeed.
struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Returns null on a failed prepare, and the caller reads the reason from the connection with
// `sqlite3_errmsg`.
Stmt prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return nullptr;
    return Stmt(stmt);
}

// `rc & 0xFF` strips the extended code down to its primary one; for example 517
// (`SQLITE_BUSY_SNAPSHOT`) becomes 5 (`SQLITE_BUSY`) and so maps to Busy. Any code not listed,
// such as an I/O error, becomes Failed.
CertStore::Status fromSqlite(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return CertStore::Ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return CertStore::Busy;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
        return CertStore::CannotOpen;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return CertStore::Corrupt;
    default:
        return CertStore::Failed;
    }
}

// Read-only, so neither the check nor the repair ever writes to the damaged file. A failed open
// can still hand back a connection that holds the message and must be closed. The busy time-out
// matches `CertStore`'s, so a writer briefly holding the lock delays the read instead of failing
// it.
Db openReadOnly(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, CertStore::kBusyTimeoutMs);
    return Db(db);
}

// Column names in table order; empty when `certs` is missing or its schema cannot be read, because
// the prepare then fails and the loop never runs.
std::vector<std::string> columns(sqlite3* db) {
    std::vector<std::string> names;
    Stmt stmt = prepare(db, "SELECT name FROM pragma_table_info('certs')");
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
    return names;
}

// The largest id the store may hold, from whichever record still reads.
int64_t lastId(sqlite3* db) {
    // The AUTOINCREMENT counter and the largest rowid are both tried, and the larger wins; for
    // example, a counter of 40 with entries 38 to 40 deleted still gives 40. The result is 0 when
    // neither reads, and then the copy loop does nothing.
    int64_t last = 0;
    for (const char* sql :
         {"SELECT seq FROM sqlite_sequence WHERE name = 'certs'", "SELECT max(rowid) FROM certs"}) {
        Stmt stmt = prepare(db, sql);
        if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW)
            last = std::max<int64_t>(last, sqlite3_column_int64(stmt.get(), 0));
    }
    return last;
}

} // namespace

CertStore::Status CertStoreRepair::Check(const std::string& path, std::string& findings) {
    findings.clear();
    Db db = openReadOnly(path, findings);
    if (!db)
        return CertStore::CannotOpen;
    // `quick_check(5)` stops after five problem rows; a sound file answers a single row "ok".
    Stmt stmt = prepare(db.get(), "PRAGMA quick_check(5)");
    if (!stmt) {
        findings = sqlite3_errmsg(db.get());
        // Even if the failed prepare left a code that reads as success, the check did not run, so
        // the file counts as Corrupt.
        return fromSqlite(sqlite3_errcode(db.get())) == CertStore::Ok
                   ? CertStore::Corrupt
                   : fromSqlite(sqlite3_errcode(db.get()));
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const char* line = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        std::string text = line ? line : "";
        if (text == "ok")
            continue;
        findings += (findings.empty() ? "" : "; ") + text;
    }
    if (rc != SQLITE_DONE) {
        findings += (findings.empty() ? "" : "; ") + std::string(sqlite3_errmsg(db.get()));
        // A step that fails partway is Busy when another connection held the lock; any other
        // failure is taken as damage.
        return fromSqlite(rc) == CertStore::Busy ? CertStore::Busy : CertStore::Corrupt;
    }
    return findings.empty() ? CertStore::Ok : CertStore::Corrupt;
}

CertStore::Status CertStoreRepair::Repair(const std::string& path, int& kept, int& lost,
                                          std::string& error) {
    kept = 0;
    lost = 0;
    error.clear();
    Db source = openReadOnly(path, error);
    if (!source)
        return CertStore::CannotOpen;

    // A fresh store of the current schema beside the old one.
    const std::string fresh = path + ".repair";
    // Leftovers of an earlier repair are removed first, so `Open` builds a new schema instead of
    // reusing or refusing a stale file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((fresh + suffix).c_str());
    {
        // Scoped so this connection is closed again before the raw one below opens; it only
        // creates the current schema.
        CertStore store;
        CertStore::Status status = store.Open(fresh);
        if (status != CertStore::Ok) {
            error = "cannot make " + fresh + ": " + store.LastError();
            return status;
        }
    }
    sqlite3* target = nullptr;
    // A plain connection writes the rows directly, so that the ids can be inserted as they are.
    if (sqlite3_open_v2(fresh.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = target ? sqlite3_errmsg(target) : "cannot open " + fresh;
        sqlite3_close(target);
        return CertStore::CannotOpen;
    }
    Db targetDb(target);

    // Every column both stores have, so that columns added later come along.
    const std::vector<std::string> theirs = columns(source.get());
    const std::set<std::string> have(theirs.begin(), theirs.end());
    std::string list;
    std::string marks;
    int count = 0;
    int derColumn = -1;
    // The columns present in both stores, in the fresh table's order, with `derColumn` being der's
    // place in that list. A version-1 source has no `uri`, so `uri` is simply left NULL in the
    // copy.
    for (const std::string& column : columns(target)) {
        if (!have.count(column))
            continue;
        if (column == "der")
            derColumn = count;
        list += (list.empty() ? "" : ", ") + column;
        marks += marks.empty() ? "?" : ", ?";
        ++count;
    }
    if (!have.count("id") || derColumn < 0) {
        error = "the damaged store has no readable list of certificates";
        return CertStore::Corrupt;
    }
    Stmt read = prepare(source.get(), "SELECT " + list + " FROM certs WHERE id = ?");
    Stmt write = prepare(target, "INSERT INTO certs (" + list + ") VALUES (" + marks + ")");
    if (!read || !write) {
        // If `read` was prepared, it was the insert that failed, so the message comes from the
        // target.
        error = sqlite3_errmsg(read ? target : source.get());
        return CertStore::Corrupt;
    }

    // Entry by entry through the table's key: a damaged page costs only the
    // entries on it, where a scan would stop at the first one.
    sqlite3_exec(target, "BEGIN", nullptr, nullptr, nullptr);
    const int64_t last = lastId(source.get());
    // Every id from 1 to `last` is probed, so the time taken follows the largest id, not the
    // number of entries.
    for (int64_t id = 1; id <= last; ++id) {
        sqlite3_reset(read.get());
        sqlite3_bind_int64(read.get(), 1, id);
        int rc = sqlite3_step(read.get());
        if (rc == SQLITE_DONE)
            continue; // never was, or was deleted
        // A row that fails to read, or whose der is NULL or empty (0 bytes), counts as lost.
        if (rc != SQLITE_ROW || sqlite3_column_bytes(read.get(), derColumn) <= 0) {
            ++lost;
            continue;
        }
        sqlite3_reset(write.get());
        // Column i of the read lines up with parameter i+1 of the insert, because both statements
        // were built from the same list.
        for (int i = 0; i < count; ++i)
            sqlite3_bind_value(write.get(), i + 1, sqlite3_column_value(read.get(), i));
        // An insert the fresh schema refuses (for example a NULL in a NOT NULL column) counts as
        // lost.
        if (sqlite3_step(write.get()) == SQLITE_DONE)
            ++kept;
        else
            ++lost;
    }
    // Everything into the file itself before it moves: a write-ahead log left
    // beside it under the old name would not follow it.
    if (sqlite3_exec(target, "COMMIT; PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(target);
        return CertStore::Failed;
    }
    // Both connections are closed before the files move.
    targetDb.reset();
    source.reset();

    // The fresh file keeps the old one's mode, then replaces it in one step.
    struct stat info {};
    // If stat fails, the fresh file keeps the mode it was created with.
    if (::stat(path.c_str(), &info) == 0)
        ::chmod(fresh.c_str(), info.st_mode & 07777);
    // The old file's journal files are removed before the rename; otherwise they would sit beside
    // the new file under its name and be read as belonging to it.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        ::unlink((path + suffix).c_str());
    // A rename within one directory replaces `path` in one step, so readers see either the old
    // file or the new one.
    if (std::rename(fresh.c_str(), path.c_str()) != 0) {
        error = "cannot put " + fresh + " in place of " + path;
        return CertStore::Failed;
    }
    // Removes any WAL or shared-memory file still left under the `.repair` name.
    for (const char* suffix : {"-wal", "-shm"})
        ::unlink((fresh + suffix).c_str());
    return CertStore::Ok;
}

} // namespace kx
