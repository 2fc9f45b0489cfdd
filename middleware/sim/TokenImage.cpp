// The SQLite image of a virtual token. Every write is one transaction, and an
// image is recognised by its application id and schema version before
// anything else is read, so a foreign file is refused untouched.
#include "TokenImage.h"

#include "RegularFile.h"
#include "SimUtil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tksim {

namespace {

constexpr int kApplicationId = 0x544B534D; // "TKSM"
constexpr int kSchemaVersion = 1;
// Far above any image a test or demonstration makes (a thousand certificates
// take about 2 MB); a file beyond it is refused without being read.
constexpr uint64_t kMaxImageBytes = 64ull << 20;

const char* const kSchema = R"SQL(
CREATE TABLE token(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    label TEXT NOT NULL, serial TEXT NOT NULL, hwserial BLOB NOT NULL,
    type INTEGER NOT NULL, total INTEGER NOT NULL, free INTEGER NOT NULL,
    devinfo BLOB NOT NULL, pin_salt BLOB NOT NULL, pin_hash BLOB NOT NULL,
    retries INTEGER NOT NULL, max_retries INTEGER NOT NULL, locked INTEGER NOT NULL,
    pin_required INTEGER NOT NULL, pin_changed INTEGER NOT NULL);
CREATE TABLE app(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE container(
    id INTEGER PRIMARY KEY, app_id INTEGER NOT NULL, name TEXT NOT NULL,
    flags INTEGER NOT NULL DEFAULT 0, UNIQUE (app_id, name));
CREATE TABLE keypair(
    container_id INTEGER NOT NULL, kind INTEGER NOT NULL, cert BLOB, privkey BLOB,
    PRIMARY KEY (container_id, kind));
CREATE TABLE fault(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
)SQL";

// Columns of the token row that tksim may set by name.
bool isTokenColumn(const std::string& column) {
    // Only these twelve names may be spliced into the UPDATE built by setColumn, because a column
    // name cannot be bound as a parameter. pin_salt and pin_hash are absent on purpose of the code
    // path: the PIN only changes through setPin or changePin.
    static const char* const columns[] = {"label",       "serial", "hwserial",     "type",
                                          "total",       "free",   "devinfo",      "retries",
                                          "max_retries", "locked", "pin_required", "pin_changed"};
    for (const char* c : columns)
        if (column == c)
            return true;
    return false;
}

// RAII wrapper over one sqlite3_stmt. A statement it prepared itself is finalized on destruction.
// A statement taken from the image's cache is only reset and unbound, so it can be stepped again
// on the next call.
class Statement {
public:
    // A failed prepare leaves m_stmt null. ok() then reports false, and step() returns
    // SQLITE_ERROR, so the callers' checks for SQLITE_ROW or SQLITE_DONE fail.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    // A statement the image keeps: reset for its next use instead of finalized.
    explicit Statement(sqlite3_stmt* kept) : m_stmt(kept), m_kept(true) {}
    ~Statement() {
        if (!m_kept) {
            // sqlite3_finalize on a null statement is a no-op, so a failed prepare needs no
            // separate branch.
            sqlite3_finalize(m_stmt);
        } else if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    void bind(int i, int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    void bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time. Temporaries, such as the
        // defaultDevInfo result bound in create, can therefore die before step().
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, const std::vector<uint8_t>& v) {
        // An empty vector's data() may be null, and a null pointer binds SQL NULL. Passing "" with
        // length 0 stores a zero-length blob instead, which the NOT NULL columns accept.
        sqlite3_bind_blob(m_stmt, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                          static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }
    std::string text(int col) {
        // The text pointer is fetched before the byte count, the order SQLite requires for the
        // length to match that text. A NULL column yields an empty string.
        const unsigned char* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }
    std::vector<uint8_t> blob(int col) {
        // A NULL column and a zero-length blob both give a null pointer here, and both come back
        // as an empty vector.
        const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, col));
        int n = sqlite3_column_bytes(m_stmt, col);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_kept = false;
};

// The PIN is kept as PBKDF2-HMAC-SHA-256 of the token's own random salt, in a
// record that names the derivation and its iteration count, so the count can
// rise without breaking older images. Images written before kept one salted
// SHA-256 (32 bytes, no tag): those still verify, and the next correct PIN
// replaces the record (see checkPinLocked).
constexpr char kPinKdfTag[] = "pbkdf2-sha256:";
// Tag length without the terminating NUL: 14 bytes. A full PBKDF2 record is 14 + 4 + 32 = 50
// bytes, while a legacy record is 32, so the two sizes never collide.
constexpr size_t kPinKdfTagLength = sizeof kPinKdfTag - 1;
constexpr uint32_t kPinIterations = 200000;
constexpr size_t kPinKeyLength = 32;

// Legacy format: SHA-256 over salt followed by PIN. It is used only to check records of that kind
// before they are replaced. The concatenated buffer is cleansed because it holds the PIN.
std::vector<uint8_t> legacyPinHash(const std::vector<uint8_t>& salt, const std::string& pin) {
    std::vector<uint8_t> input(salt);
    input.insert(input.end(), pin.begin(), pin.end());
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    digest.resize(length);
    return digest;
}

// Tag, iteration count (4 bytes, big-endian), derived key. Empty when the
// derivation fails, which never matches a stored record.
std::vector<uint8_t> pinRecord(const std::vector<uint8_t>& salt, const std::string& pin,
                               uint32_t iterations = kPinIterations) {
    std::vector<uint8_t> key(kPinKeyLength);
    // PKCS5_PBKDF2_HMAC takes an int count, so counts above INT_MAX are refused rather than cast
    // to a negative value. A zero count is refused as well.
    if (iterations == 0 || iterations > 0x7FFFFFFFu ||
        PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        return {};
    std::vector<uint8_t> record(kPinKdfTag, kPinKdfTag + kPinKdfTagLength);
    // Count written big-endian. For example, 200000 is 0x00030D40, giving the bytes 00 03 0D 40
    // right after the tag.
    for (int shift = 24; shift >= 0; shift -= 8)
        record.push_back(static_cast<uint8_t>(iterations >> shift));
    record.insert(record.end(), key.begin(), key.end());
    OPENSSL_cleanse(key.data(), key.size());
    return record;
}

bool isLegacyPinRecord(const std::vector<uint8_t>& stored) {
    // A 32-byte record that does not begin with the tag is taken as a legacy SHA-256 digest.
    return stored.size() == 32 && std::memcmp(stored.data(), kPinKdfTag, kPinKdfTagLength) != 0;
}

// Iteration count of a PBKDF2 record; 0 for anything else.
uint32_t recordIterations(const std::vector<uint8_t>& stored) {
    // Only an exact 50-byte record with the tag counts. Anything else returns 0, which
    // pinRecordLike treats as unknown and checkPinLocked treats as needing a rehash.
    if (stored.size() != kPinKdfTagLength + 4 + kPinKeyLength ||
        std::memcmp(stored.data(), kPinKdfTag, kPinKdfTagLength) != 0)
        return 0;
    const uint8_t* count = stored.data() + kPinKdfTagLength;
    // Reverses the big-endian encoding in pinRecord; for example, 00 03 0D 40 reads back as
    // 200000.
    return static_cast<uint32_t>(count[0]) << 24 | static_cast<uint32_t>(count[1]) << 16 |
           static_cast<uint32_t>(count[2]) << 8 | count[3];
}

// What `pin` gives under the derivation the stored record names; empty when
// the record is of no known kind.
std::vector<uint8_t> pinRecordLike(const std::vector<uint8_t>& stored,
                                   const std::vector<uint8_t>& salt, const std::string& pin) {
    if (isLegacyPinRecord(stored))
        return legacyPinHash(salt, pin);
    uint32_t iterations = recordIterations(stored);
    // A planted record with an absurd count must not stall the middleware.
    if (iterations == 0 || iterations > 16 * kPinIterations)
        return {};
    // The same count the record names is reused, so the recomputed record is byte-for-byte
    // comparable with the stored one. The cap above is 16 × 200000 = 3,200,000 iterations.
    return pinRecord(salt, pin, iterations);
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    // When RAND_bytes fails, the buffer is refilled through fromHex(randomHex(n)) instead, so the
    // caller always receives n bytes.
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
        fromHex(randomHex(n), bytes);
    return bytes;
}

std::vector<uint8_t> defaultDevInfo(const CreateOptions& options) {
    // A small fixed layout: format version, maker and model text, type.
    std::vector<uint8_t> info(TK_DEVINFO_LEN, 0);
    // Leading two bytes are the layout version. The maker text starts at offset 2, the model text
    // at 34, and the type byte sits at 66, so TK_DEVINFO_LEN must exceed 66. The remaining bytes
    // stay zero.
    info[0] = 1;
    info[1] = 0;
    const char maker[] = "Virtual Token Works";
    const char model[] = "VT-Sim";
    std::memcpy(&info[2], maker, sizeof maker - 1);
    std::memcpy(&info[34], model, sizeof model - 1);
    info[66] = static_cast<uint8_t>(options.type);
    return info;
}

} // namespace

// Maps a key kind to the container flag bits it owns. Any other kind maps to 0, which storeKeyPair
// and deleteKeyPair use to reject it.
uint32_t kindFlags(uint32_t kind) {
    if (kind == TK_KEY_SIGNATURE)
        return TK_CONTAINER_SIGN_CERT | TK_CONTAINER_SIGN_KEY;
    if (kind == TK_KEY_EXCHANGE)
        return TK_CONTAINER_EXCH_CERT | TK_CONTAINER_EXCH_KEY;
    return 0;
}

TokenImage::~TokenImage() {
    // Closing on destruction means a TokenImage that goes out of scope, like the local one in
    // create, releases its connection.
    close();
}

void TokenImage::close() {
    // A connection with statements left open does not close.
    for (auto& entry : m_statements)
        sqlite3_finalize(entry.second);
    m_statements.clear();
    // sqlite3_close on a null handle is a no-op, so close may be called on an image that is
    // already closed, as open does first.
    sqlite3_close(m_db);
    m_db = nullptr;
}

sqlite3_stmt* TokenImage::cached(const char* sql) {
    // Prepared statements are cached by their SQL argument and prepared once with
    // SQLITE_PREPARE_PERSISTENT. A failed prepare is not cached, so the next call tries again.
    auto found = m_statements.find(sql);
    if (found != m_statements.end())
        return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (m_db == nullptr ||
        sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_statements.emplace(sql, stmt);
    return stmt;
}

TK_RV TokenImage::create(const std::string& path, const CreateOptions& options) {
    // The image holds private keys: it is made private before SQLite writes a
    // byte to it (journals take the same mode), whatever the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? TK_ERR_INVALID_ARG : TK_ERR_GENERAL;
    ::close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        // SQLite may hand back a handle even when the open fails, so it is closed here, and the
        // empty file just made is removed.
        sqlite3_close(db);
        ::unlink(path.c_str());
        return TK_ERR_GENERAL;
    }
    TokenImage image;
    // The local image owns the connection for the transaction helpers. Its destructor closes the
    // connection on success, so the caller must open the new image separately.
    image.m_db = db;
    std::vector<uint8_t> hw = options.hwSerial;
    if (hw.size() != TK_HWSERIAL_LEN)
        hw = randomBytes(TK_HWSERIAL_LEN);
    std::string serial =
        options.serial.empty() ? "VT" + toHex(hw.data(), hw.size()) : options.serial;
    std::vector<uint8_t> salt = randomBytes(16);
    std::string pin = options.pin;
    std::vector<uint8_t> hash = pinRecord(salt, pin);
    // The PIN copy is wiped once derived; an empty record means the derivation failed, and the
    // transaction is not even started.
    wipe(pin);

    TK_RV rv = hash.empty() ? TK_ERR_GENERAL : image.begin();
    if (rv == TK_OK)
        rv = image.exec(kSchema);
    if (rv == TK_OK) {
        // The twelve placeholders fill label through pin_required in column order. id is fixed at
        // 1, and locked and pin_changed start at 0. Both retries and max_retries take
        // options.retries.
        Statement st(db, "INSERT INTO token VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, 0)");
        st.bind(1, options.label);
        st.bind(2, serial);
        st.bind(3, hw);
        st.bind(4, static_cast<int64_t>(options.type));
        st.bind(5, static_cast<int64_t>(options.totalSize));
        st.bind(6, static_cast<int64_t>(options.freeSize));
        st.bind(7, defaultDevInfo(options));
        st.bind(8, salt);
        st.bind(9, hash);
        st.bind(10, static_cast<int64_t>(options.retries));
        st.bind(11, static_cast<int64_t>(options.retries));
        st.bind(12, options.pinRequired ? 1 : 0);
        if (st.step() != SQLITE_DONE)
            rv = TK_ERR_GENERAL;
    }
    std::vector<std::string> apps =
        options.apps.empty() ? std::vector<std::string>{"APP1"} : options.apps;
    for (const std::string& app : apps) {
        if (rv != TK_OK)
            break;
        Statement st(db, "INSERT INTO app(name) VALUES (?)");
        st.bind(1, app);
        if (st.step() != SQLITE_DONE)
            rv = TK_ERR_INVALID_ARG;
    }
    if (rv == TK_OK) {
        std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
        rv = image.exec(pragmas.c_str());
    }
    if (rv == TK_OK)
        rv = image.commit();
    if (rv != TK_OK) {
        // Any failure undoes the transaction, closes the connection and deletes the file, so a
        // half-made image is never left at the path.
        image.rollback();
        sqlite3_close(db);
        image.m_db = nullptr;
        ::unlink(path.c_str());
    }
    return rv;
}

TK_RV TokenImage::open(const std::string& path) {
    // Any connection from an earlier open is released before the new one is made.
    close();
    // Checked on a descriptor of our own first: a link, FIFO or device named as
    // the image must neither block nor be read without end. Writable when the
    // file lets us, else read-only (see ReadOnlyImage in the tests).
    RegularFile file;
    // First try read-write. Only permission or read-only-filesystem errors fall back to read-only;
    // other failures are reported as damage below.
    RegularFile::Check check = file.open(path, O_RDWR, kMaxImageBytes);
    bool readOnly = false;
    if (check == RegularFile::Check::Unreadable &&
        (file.error() == EACCES || file.error() == EROFS || file.error() == EPERM)) {
        check = file.open(path, O_RDONLY, kMaxImageBytes);
        readOnly = true;
    }
    if (check == RegularFile::Check::Missing)
        return TK_ERR_NO_TOKEN;
    if (check != RegularFile::Check::Ok)
        return TK_ERR_TOKEN_DAMAGED;
    // Images made before files were created private: ours to close up.
    if (!readOnly && (file.status().st_mode & 077) != 0 && file.status().st_uid == ::geteuid())
        ::fchmod(file.fd(), file.status().st_mode & 0700);
    // Never SQLITE_OPEN_CREATE: a token that went away must not come back empty.
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW;
    // On failure SQLite may still return a handle, which is closed and cleared so m_db never
    // points at a failed connection.
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(m_db);
        m_db = nullptr;
        return TK_ERR_TOKEN_DAMAGED;
    }
    // Waits up to 5000 ms for another process's lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 5000);
    int64_t appId = 0, version = 0, rows = 0;
    {
        Statement a(m_db, "PRAGMA application_id");
        if (!a.ok() || a.step() != SQLITE_ROW)
            return TK_ERR_TOKEN_DAMAGED;
        appId = a.integer(0);
    }
    {
        Statement v(m_db, "PRAGMA user_version");
        if (!v.ok() || v.step() != SQLITE_ROW)
            return TK_ERR_TOKEN_DAMAGED;
        version = v.integer(0);
    }
    // Both values must match exactly: a database from another program or another schema version is
    // rejected before any table is read.
    if (appId != kApplicationId || version != kSchemaVersion)
        return TK_ERR_TOKEN_DAMAGED;
    Statement c(m_db, "SELECT count(*) FROM token");
    if (!c.ok() || c.step() != SQLITE_ROW)
        return TK_ERR_TOKEN_DAMAGED;
    rows = c.integer(0);
    // The schema's CHECK allows only id 1, so anything other than exactly one row means the token
    // row is missing.
    if (rows != 1)
        return TK_ERR_TOKEN_DAMAGED;
    // The name might have been swapped for another file since the check.
    // Closing our descriptor is safe here: no transaction (and so no SQLite
    // lock on this file) is open in this process between two entries.
    return file.sameAs(path) ? TK_OK : TK_ERR_TOKEN_DAMAGED;
}

TK_RV TokenImage::exec(const char* sql) {
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    // Any SQLite failure collapses to TK_ERR_GENERAL; the specific error code is not kept.
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? TK_OK : TK_ERR_GENERAL;
}

TK_RV TokenImage::begin() {
    // A write takes its own transaction: the read one of the entry ends first.
    endRead();
    // IMMEDIATE takes the write lock at once. Two processes therefore cannot both read the PIN
    // counter and later clash when upgrading to write.
    return exec("BEGIN IMMEDIATE");
}

void TokenImage::beginRead() {
    // Starts a deferred read transaction only when none is open, so repeated calls within one
    // entry share a single snapshot.
    if (m_db != nullptr && sqlite3_get_autocommit(m_db)) {
        Statement st(cached("BEGIN"));
        st.step();
    }
}

void TokenImage::endRead() {
    if (m_db != nullptr && !sqlite3_get_autocommit(m_db)) {
        Statement st(cached("COMMIT"));
        // If the read transaction cannot commit, it is rolled back so the connection returns to
        // autocommit.
        if (st.step() != SQLITE_DONE)
            rollback();
    }
}
TK_RV TokenImage::commit() {
    return exec("COMMIT");
}
void TokenImage::rollback() {
    // Guarded by autocommit so that ROLLBACK is not issued when no transaction is open, which
    // would fail.
    if (m_db != nullptr && !sqlite3_get_autocommit(m_db))
        exec("ROLLBACK");
}

TK_RV TokenImage::readInfo(TokenInfo& info) {
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    Statement st(cached("SELECT label, serial, hwserial, type, total, free, devinfo, retries, "
                        "max_retries, locked, pin_required, pin_changed FROM token WHERE id = 1"));
    if (!st.ok() || st.step() != SQLITE_ROW)
        return TK_ERR_TOKEN_DAMAGED;
    info.label = st.text(0);
    info.serial = st.text(1);
    info.hwSerial = st.blob(2);
    // Fixed-length fields are padded with zeros or truncated, so callers always get
    // TK_HWSERIAL_LEN and TK_DEVINFO_LEN bytes. Integer columns are narrowed to 32 bits.
    info.hwSerial.resize(TK_HWSERIAL_LEN, 0);
    info.type = static_cast<uint32_t>(st.integer(3));
    info.totalSize = static_cast<uint32_t>(st.integer(4));
    info.freeSize = static_cast<uint32_t>(st.integer(5));
    info.devInfo = st.blob(6);
    info.devInfo.resize(TK_DEVINFO_LEN, 0);
    info.retries = static_cast<uint32_t>(st.integer(7));
    info.maxRetries = static_cast<uint32_t>(st.integer(8));
    info.locked = st.integer(9) != 0;
    info.pinRequired = st.integer(10) != 0;
    info.pinChanged = st.integer(11) != 0;
    return TK_OK;
}

TK_RV TokenImage::faults(std::map<std::string, uint32_t>& out) {
    // The map is cleared first. If stepping fails partway, it holds the rows read so far while the
    // call reports damage.
    out.clear();
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    Statement st(cached("SELECT name, value FROM fault"));
    if (!st.ok())
        return TK_ERR_TOKEN_DAMAGED;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        out[st.text(0)] = static_cast<uint32_t>(st.integer(1));
    // Only SQLITE_DONE proves every row was read; any other code after the loop is a read error.
    return rc == SQLITE_DONE ? TK_OK : TK_ERR_TOKEN_DAMAGED;
}

TK_RV TokenImage::applications(std::vector<TokenApp>& out) {
    out.clear();
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    Statement st(cached("SELECT id, name FROM app ORDER BY id"));
    if (!st.ok())
        return TK_ERR_TOKEN_DAMAGED;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        out.push_back({st.integer(0), st.text(1)});
    return rc == SQLITE_DONE ? TK_OK : TK_ERR_TOKEN_DAMAGED;
}

TK_RV TokenImage::containers(int64_t appId, std::vector<TokenContainer>& out) {
    out.clear();
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    Statement st(
        cached("SELECT id, app_id, name, flags FROM container WHERE app_id = ? ORDER BY id"));
    if (!st.ok())
        return TK_ERR_TOKEN_DAMAGED;
    st.bind(1, appId);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        out.push_back(
            {st.integer(0), st.integer(1), st.text(2), static_cast<uint32_t>(st.integer(3))});
    return rc == SQLITE_DONE ? TK_OK : TK_ERR_TOKEN_DAMAGED;
}

TK_RV TokenImage::findContainer(int64_t appId, const std::string& name, TokenContainer& out) {
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    // Within one application the (app_id, name) key finds the row directly; only
    // the search over every application has to look at each container.
    Statement st(cached(appId != 0 ? "SELECT id, app_id, name, flags FROM container WHERE "
                                     "app_id = ?2 AND name = ?1"
                                   : "SELECT id, app_id, name, flags FROM container WHERE "
                                     "name = ?1 ORDER BY app_id, id LIMIT 1"));
    if (!st.ok())
        return TK_ERR_TOKEN_DAMAGED;
    st.bind(1, name);
    if (appId != 0)
        st.bind(2, appId);
    int rc = st.step();
    if (rc == SQLITE_DONE)
        return TK_ERR_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return TK_ERR_TOKEN_DAMAGED;
    out = {st.integer(0), st.integer(1), st.text(2), static_cast<uint32_t>(st.integer(3))};
    return TK_OK;
}

TK_RV TokenImage::readCert(int64_t containerId, uint32_t kind, std::vector<uint8_t>& cert) {
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    Statement st(cached("SELECT cert FROM keypair WHERE container_id = ? AND kind = ? AND cert IS "
                        "NOT NULL AND length(cert) > 0"));
    if (!st.ok())
        return TK_ERR_TOKEN_DAMAGED;
    st.bind(1, containerId);
    st.bind(2, static_cast<int64_t>(kind));
    int rc = st.step();
    if (rc == SQLITE_DONE)
        return TK_ERR_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return TK_ERR_TOKEN_DAMAGED;
    cert = st.blob(0);
    return TK_OK;
}

template <typename T> TK_RV TokenImage::setColumn(const std::string& column, const T& value) {
    if (!isTokenColumn(column))
        return TK_ERR_INVALID_ARG;
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    // The SQL text changes with the column, so this statement is prepared each time rather than
    // cached. A failed prepare makes step() fail, and the transaction is rolled back.
    std::string sql = "UPDATE token SET " + column + " = ? WHERE id = 1";
    Statement st(m_db, sql.c_str());
    st.bind(1, value);
    return finish(st.step() == SQLITE_DONE);
}

TK_RV TokenImage::setText(const std::string& column, const std::string& value) {
    return setColumn(column, value);
}

TK_RV TokenImage::setNumber(const std::string& column, uint64_t value) {
    // Values above INT64_MAX wrap to negative numbers in the stored column.
    return setColumn(column, static_cast<int64_t>(value));
}

TK_RV TokenImage::setBlob(const std::string& column, const std::vector<uint8_t>& value) {
    return setColumn(column, value);
}

// Ends the open transaction: committed when every step went through, rolled
// back otherwise.
TK_RV TokenImage::finish(bool stepsDone) {
    // A failed commit is also rolled back, so the connection never stays inside a transaction
    // after a write.
    if (!stepsDone || commit() != TK_OK) {
        rollback();
        return TK_ERR_GENERAL;
    }
    return TK_OK;
}

TK_RV TokenImage::setPin(const std::string& pin, uint32_t retries) {
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    std::vector<uint8_t> salt = randomBytes(16);
    Statement st(m_db, "UPDATE token SET pin_salt = ?, pin_hash = ?, retries = ?, max_retries = ?, "
                       "locked = 0 WHERE id = 1");
    std::vector<uint8_t> record = pinRecord(salt, pin);
    st.bind(1, salt);
    st.bind(2, record);
    st.bind(3, static_cast<int64_t>(retries));
    st.bind(4, static_cast<int64_t>(retries));
    // When derivation fails, the short-circuit skips the UPDATE and finish rolls the transaction
    // back.
    return finish(!record.empty() && st.step() == SQLITE_DONE);
}

TK_RV TokenImage::setFault(const std::string& name, uint32_t value) {
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    // name is the primary key, so setting a fault that already exists replaces its value.
    Statement st(m_db, "INSERT OR REPLACE INTO fault(name, value) VALUES (?, ?)");
    st.bind(1, name);
    st.bind(2, static_cast<int64_t>(value));
    return finish(st.step() == SQLITE_DONE);
}

TK_RV TokenImage::clearFaults() {
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    return finish(exec("DELETE FROM fault") == TK_OK);
}

TK_RV TokenImage::addApplication(const std::string& name) {
    if (name.empty())
        return TK_ERR_INVALID_ARG;
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    Statement st(m_db, "INSERT INTO app(name) VALUES (?)");
    st.bind(1, name);
    // The likely failure is a duplicate name under the UNIQUE constraint, reported as an invalid
    // argument rather than a general error.
    if (st.step() != SQLITE_DONE) {
        rollback();
        return TK_ERR_INVALID_ARG;
    }
    return finish(true);
}

TK_RV TokenImage::ensureContainer(int64_t appId, const std::string& name, TokenContainer& out) {
    if (name.empty())
        return TK_ERR_INVALID_ARG;
    TK_RV rv = findContainer(appId, name, out);
    // A found container, or any error other than not-found, is returned unchanged; only a clean
    // miss goes on to insert.
    if (rv != TK_ERR_NOT_FOUND)
        return rv;
    if (appId == 0) {
        std::vector<TokenApp> apps;
        if (applications(apps) != TK_OK || apps.empty())
            return TK_ERR_NOT_FOUND;
        // Without an application named, the container goes into the application with the lowest
        // id.
        appId = apps.front().id;
    }
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    Statement st(m_db, "INSERT INTO container(app_id, name, flags) VALUES (?, ?, 0)");
    st.bind(1, appId);
    st.bind(2, name);
    if (finish(st.step() == SQLITE_DONE) != TK_OK)
        return TK_ERR_GENERAL;
    // Looked up again so that out carries the id SQLite assigned to the new row.
    return findContainer(appId, name, out);
}

TK_RV TokenImage::setContainerFlags(int64_t containerId, uint32_t flags) {
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    Statement st(m_db, "UPDATE container SET flags = ? WHERE id = ?");
    st.bind(1, static_cast<int64_t>(flags));
    st.bind(2, containerId);
    // An id with no row still steps to SQLITE_DONE, so this returns TK_OK without changing
    // anything.
    return finish(st.step() == SQLITE_DONE);
}

TK_RV TokenImage::storeKeyPair(int64_t containerId, uint32_t kind, const std::vector<uint8_t>& cert,
                               const std::vector<uint8_t>& privateKey) {
    if (kindFlags(kind) == 0)
        return TK_ERR_INVALID_ARG;
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    Statement st(m_db, "INSERT OR REPLACE INTO keypair(container_id, kind, cert, privkey) "
                       "VALUES (?, ?, ?, ?)");
    st.bind(1, containerId);
    st.bind(2, static_cast<int64_t>(kind));
    st.bind(3, cert);
    st.bind(4, privateKey);
    // Both statements are prepared before either runs. The && only runs the flag update after the
    // insert succeeded. ORing keeps the other kind's bits; for example, storing a signature pair
    // leaves the exchange bits set.
    Statement flags(m_db, "UPDATE container SET flags = flags | ? WHERE id = ?");
    flags.bind(1, static_cast<int64_t>(kindFlags(kind)));
    flags.bind(2, containerId);
    return finish(st.step() == SQLITE_DONE && flags.step() == SQLITE_DONE);
}

TK_RV TokenImage::deleteKeyPair(int64_t containerId, uint32_t kind) {
    if (kindFlags(kind) == 0)
        return TK_ERR_INVALID_ARG;
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    Statement st(m_db, "DELETE FROM keypair WHERE container_id = ? AND kind = ?");
    st.bind(1, containerId);
    st.bind(2, static_cast<int64_t>(kind));
    Statement flags(m_db, "UPDATE container SET flags = flags & ~? WHERE id = ?");
    flags.bind(1, static_cast<int64_t>(kindFlags(kind)));
    flags.bind(2, containerId);
    if (st.step() != SQLITE_DONE) {
        rollback();
        return TK_ERR_GENERAL;
    }
    // sqlite3_changes reports the rows removed by the DELETE just stepped. Zero means there was no
    // such pair, so nothing is committed and the flags stay as they are.
    bool removed = sqlite3_changes(m_db) > 0;
    if (!removed) {
        rollback();
        return TK_ERR_NOT_FOUND;
    }
    return finish(flags.step() == SQLITE_DONE);
}

TK_RV TokenImage::deleteContainer(int64_t containerId) {
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    // Key pairs go first because the schema declares no cascade; deleting only the container would
    // leave its keys behind. A missing id still ends in TK_OK.
    Statement keys(m_db, "DELETE FROM keypair WHERE container_id = ?");
    keys.bind(1, containerId);
    Statement st(m_db, "DELETE FROM container WHERE id = ?");
    st.bind(1, containerId);
    return finish(keys.step() == SQLITE_DONE && st.step() == SQLITE_DONE);
}

// Inside an open transaction: compares the PIN and moves the retry counter.
TK_RV TokenImage::checkPinLocked(const std::string& pin, uint32_t& retriesLeft) {
    Statement st(m_db, "SELECT pin_salt, pin_hash, retries, max_retries, locked FROM token "
                       "WHERE id = 1");
    if (!st.ok() || st.step() != SQLITE_ROW)
        return TK_ERR_TOKEN_DAMAGED;
    std::vector<uint8_t> salt = st.blob(0);
    std::vector<uint8_t> stored = st.blob(1);
    int64_t retries = st.integer(2);
    int64_t maxRetries = st.integer(3);
    // A zero or negative counter counts as locked even if the locked flag was never set.
    bool locked = st.integer(4) != 0 || retries <= 0;
    if (locked) {
        retriesLeft = 0;
        return TK_ERR_PIN_LOCKED;
    }
    std::vector<uint8_t> given = pinRecordLike(stored, salt, pin);
    bool match = !given.empty() && given.size() == stored.size() &&
                 CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
    Statement upd(m_db, "UPDATE token SET retries = ?, locked = ? WHERE id = 1");
    // Worked example: retries 3 and a wrong PIN gives left 2, which returns TK_ERR_PIN_INCORRECT.
    // With retries 1, left becomes 0, locked becomes 1, and it returns TK_ERR_PIN_LOCKED. A match
    // restores max_retries.
    int64_t left = match ? maxRetries : retries - 1;
    upd.bind(1, left);
    upd.bind(2, left <= 0 ? 1 : 0);
    // The counter must move before the answer is given, or a read-only image
    // would allow unlimited guesses.
    if (upd.step() != SQLITE_DONE)
        return TK_ERR_GENERAL;
    // An older or weaker record is replaced, with a fresh salt, while the PIN is
    // at hand; the caller's transaction keeps it together with the counter.
    if (match && recordIterations(stored) != kPinIterations) {
        // The condition covers legacy records (count 0) and PBKDF2 records with any count other
        // than kPinIterations, higher or lower.
        std::vector<uint8_t> freshSalt = randomBytes(16);
        Statement rehash(m_db, "UPDATE token SET pin_salt = ?, pin_hash = ? WHERE id = 1");
        std::vector<uint8_t> record = pinRecord(freshSalt, pin);
        rehash.bind(1, freshSalt);
        rehash.bind(2, record);
        if (record.empty() || rehash.step() != SQLITE_DONE)
            return TK_ERR_GENERAL;
    }
    // A negative remainder, possible only from a planted counter, is reported as 0.
    retriesLeft = static_cast<uint32_t>(left < 0 ? 0 : left);
    if (match)
        return TK_OK;
    return left <= 0 ? TK_ERR_PIN_LOCKED : TK_ERR_PIN_INCORRECT;
}

TK_RV TokenImage::verifyPin(const std::string& pin, uint32_t& retriesLeft) {
    // A null new PIN makes pinTransaction only check the PIN and move the counter.
    return pinTransaction(pin, nullptr, retriesLeft);
}

TK_RV TokenImage::changePin(const std::string& oldPin, const std::string& newPin,
                            uint32_t& retriesLeft) {
    return pinTransaction(oldPin, &newPin, retriesLeft);
}

// One transaction for the check, the moved counter and the new PIN if any: a
// wrong PIN still commits the counter, any other failure leaves the image as
// it was.
TK_RV TokenImage::pinTransaction(const std::string& pin, const std::string* newPin,
                                 uint32_t& retriesLeft) {
    // Cleared first so every early return, including a missing connection, reports no retries
    // left.
    retriesLeft = 0;
    if (m_db == nullptr)
        return TK_ERR_TOKEN_DAMAGED;
    if (begin() != TK_OK)
        return TK_ERR_GENERAL;
    TK_RV rv = checkPinLocked(pin, retriesLeft);
    if (rv == TK_OK && newPin != nullptr) {
        std::vector<uint8_t> salt = randomBytes(16);
        Statement st(m_db,
                     "UPDATE token SET pin_salt = ?, pin_hash = ?, pin_changed = 1 WHERE id = 1");
        std::vector<uint8_t> record = pinRecord(salt, *newPin);
        st.bind(1, salt);
        st.bind(2, record);
        if (record.empty() || st.step() != SQLITE_DONE)
            rv = TK_ERR_GENERAL;
    }
    // These three outcomes all carry a counter change that must persist. Any other result, such as
    // a damaged row or a failed rehash, is rolled back and returned as is.
    bool keep = rv == TK_OK || rv == TK_ERR_PIN_INCORRECT || rv == TK_ERR_PIN_LOCKED;
    if (!keep || commit() != TK_OK) {
        rollback();
        // A kept outcome whose commit failed becomes TK_ERR_GENERAL, because the counter change it
        // reported was not saved.
        return keep ? TK_ERR_GENERAL : rv;
    }
    return rv;
}

} // namespace tksim
