// Valid token images with hostile contents: a demo image whose every field,
// name list, flag word and certificate the input may replace, read through the
// middleware and walked by the manager.
#include "TokenRig.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace {

// Prepares one edit and binds its parameters by position from 1: first `texts` strings from the
// input, then `numbers` integers. For "UPDATE keypair SET cert = ? WHERE kind = ?" (1 text, 1
// number), the cert goes to ?1 and the kind to ?2. An edit that fails to prepare consumes no
// input.
void run(sqlite3* db, const char* sql, FuzzedDataProvider& in, int texts, int numbers) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return;
    int i = 1;
    for (int n = 0; n < texts; ++n, ++i) {
        // A coin flip sets the maximum length at 64 or 4096 bytes.
        std::string bytes = in.ConsumeRandomLengthString(in.ConsumeBool() ? 64 : 4096);
        // Blobs and texts alike: the middleware must cope with either type.
        if (in.ConsumeBool())
            sqlite3_bind_blob(st, i, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
        else
            sqlite3_bind_text(st, i, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
    }
    // Half the numbers are any 64-bit value; the other half stay between -2 and 0x30000.
    for (int n = 0; n < numbers; ++n, ++i)
        sqlite3_bind_int64(st, i,
                           in.ConsumeBool() ? in.ConsumeIntegral<int64_t>()
                                            : in.ConsumeIntegralInRange<int64_t>(-2, 0x30000));
    // The step's result is ignored, so an edit that breaks a constraint leaves the image as it was
    // and the next edit still runs.
    sqlite3_step(st);
    sqlite3_finalize(st);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TokenRig& rig = TokenRig::instance();
    // Made once per process by tksim. Each input starts from a fresh copy of it through putImage.
    static const std::string demo = rig.makeImage("demo");
    rig.putImage(demo);

    FuzzedDataProvider in(data, size);
    sqlite3* db = nullptr;
    // sqlite3_open can hand back a handle even when it fails, so the handle is closed on that path
    // too.
    if (sqlite3_open(rig.imagePath().c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    static const char* const edits[] = {
        "UPDATE token SET label = ?",
        "UPDATE token SET serial = ?",
        "UPDATE token SET hwserial = ?",
        "UPDATE token SET devinfo = ?",
        "UPDATE token SET type = ?1, total = ?2, free = ?3",
        "UPDATE token SET retries = ?1, max_retries = ?2, locked = ?3",
        "INSERT INTO app(name) VALUES (?)",
        "UPDATE app SET name = ? WHERE id = (SELECT min(id) FROM app)",
        "INSERT INTO container(app_id, name, flags) VALUES ((SELECT min(id) FROM app), ?, ?)",
        "UPDATE container SET name = ?",
        "UPDATE container SET flags = ?",
        "UPDATE container SET app_id = ?",
        "UPDATE keypair SET cert = ? WHERE kind = ?",
        "INSERT OR REPLACE INTO keypair SELECT min(id), ?2, ?1, NULL FROM container",
        "INSERT OR REPLACE INTO fault(name, value) VALUES (?, ?)",
        "INSERT OR REPLACE INTO fault(name, value) VALUES ('misreport.' || ?, 1)",
        "DELETE FROM app",
        "DELETE FROM container WHERE id = (SELECT max(id) FROM container)",
    };
    // Parameters of each edit: texts first, then numbers.
    static const int texts[] = {1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0};
    // Example: edit 4 (type, total, free) has 0 texts and 3 numbers, so its ?1..?3 are all
    // integers.
    static const int numbers[] = {0, 0, 0, 0, 3, 3, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0};
    // These keep both parameter tables the same length as `edits`, so `which` indexes all three
    // alike.
    static_assert(sizeof texts / sizeof texts[0] == sizeof edits / sizeof edits[0]);
    static_assert(sizeof numbers / sizeof numbers[0] == sizeof edits / sizeof edits[0]);
    // Every edit of one input lands in a single transaction, written by the COMMIT below.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // At most 16 edits, and none once the input is used up.
    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
        size_t which = in.ConsumeIntegralInRange<size_t>(0, std::size(edits) - 1);
        run(db, edits[which], in, texts[which], numbers[which]);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The database is closed before the walk, so the middleware opens a committed file.
    sqlite3_close(db);
    rig.walk();
    return 0;
}
