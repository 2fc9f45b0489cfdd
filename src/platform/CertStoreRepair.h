// Checking and mending the personal certificate store file. A store damaged in
// the middle keeps failing some reads and deletes for good (entries of removed
// tokens then stay registered), so the manager checks it when it starts and
// kxstore offers a repair that keeps every entry still readable.
#pragma once

#include "platform/CertStore.h"

#include <string>

namespace kx {

class CertStoreRepair {
public:
    // SQLite's quick check of the store at `path`: Ok, or Corrupt with the
    // first findings in `findings` (any other status when it cannot be opened).
    static CertStore::Status Check(const std::string& path, std::string& findings);

    // Copies every entry that can still be read, with its id and every column
    // the fresh store has, into a new store beside it, and puts that in place of
    // the file in one rename (the old one's journal files go with it). `kept`
    // and `lost` count entries; `error` says what failed. No program may use
    // the store meanwhile: stop the manager first.
    static CertStore::Status Repair(const std::string& path, int& kept, int& lost,
                                    std::string& error);
};

} // namespace kx
