// Counting the entries of a certificate store.
#include "support/StoreEntries.h"

#include "platform/CertStore.h"

#include <vector>

namespace kxtest {

size_t CountStoreEntries(const std::string& path) {
    kx::CertStore store;
    std::vector<int64_t> ids;
    const kx::CertStore::Status opened = path.empty() ? store.Open() : store.Open(path);
    if (opened != kx::CertStore::Ok || store.Enumerate(ids) != kx::CertStore::Ok)
        return 0;
    return ids.size();
}

} // namespace kxtest
