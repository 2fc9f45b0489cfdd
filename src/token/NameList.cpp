// Lists of names from the middleware, asked again when they do not fit.
#include "token/NameList.h"

#include "token/TokenApi.h"
#include "token/TokenLog.h"

namespace kx {

NameList NameList::Read(const char* entry, const Call& call, uint32_t firstSize,
                        uint32_t presetCount, UnterminatedName last) {
    NameList list;
    uint32_t capacity = firstSize;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A zeroed buffer with one spare NUL past the capacity the middleware is told.
        std::vector<char> buffer(capacity + 1, '\0');
        uint32_t size = capacity;
        list.count = presetCount;
        list.status = call(buffer.data(), &size, &list.count);
        if (list.status != TK_ERR_BUFFER_TOO_SMALL || size <= capacity) {
            // Whatever the status, only what the buffer holds counts.
            list.names = SplitMultiString(buffer.data(), capacity, last);
            return list;
        }
        if (size > kLargestSize) {
            qCWarning(lcToken, "%s asks for %u bytes, more than %u: no names", entry,
                      static_cast<unsigned>(size), static_cast<unsigned>(kLargestSize));
            return list;
        }
        capacity = size;
    }
    qCWarning(lcToken, "%s still answers the list does not fit: no names", entry);
    return list;
}

NameList NameList::Containers(FunctionTable& table, TK_HANDLE handle) {
    return Read(
        "TK_EnumContainer",
        [&](char* names, uint32_t* size, uint32_t* count) {
            return TokenApi(table).EnumContainer(handle, names, size, count);
        },
        kContainersFirstSize, 8);
}

NameList NameList::Readers(FunctionTable& table, uint32_t presetCount, UnterminatedName last) {
    return Read(
        "TK_ListReaders",
        [&](char* names, uint32_t* size, uint32_t* count) {
            return TokenApi(table).ListReaders(names, size, count);
        },
        kReadersFirstSize, presetCount, last);
}

} // namespace kx
