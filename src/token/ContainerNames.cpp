// The key-container names of a token or application.
#include "token/ContainerNames.h"

#include "token/MiddlewareText.h"
#include "token/TokenApi.h"
#include "token/TokenLog.h"

namespace kx {

ContainerNames ContainerNames::Read(FunctionTable& table, TK_HANDLE handle) {
    ContainerNames list;
    uint32_t capacity = kFirstSize;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A zeroed buffer with one spare NUL past the capacity the middleware is told.
        std::vector<char> buffer(capacity + 1, '\0');
        uint32_t size = capacity;
        list.count = 8;
        list.status = TokenApi(table).EnumContainer(handle, buffer.data(), &size, &list.count);
        if (list.status != TK_ERR_BUFFER_TOO_SMALL || size <= capacity) {
            // Whatever the status, only what the buffer holds counts.
            list.names = SplitMultiString(buffer.data(), capacity);
            return list;
        }
        if (size > kLargestSize) {
            qCWarning(lcToken, "TK_EnumContainer asks for %u bytes, more than %u: no containers",
                      static_cast<unsigned>(size), static_cast<unsigned>(kLargestSize));
            return list;
        }
        capacity = size;
    }
    qCWarning(lcToken, "TK_EnumContainer still answers the list does not fit: no containers");
    return list;
}

} // namespace kx
