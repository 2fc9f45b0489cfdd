// Reading texts and name lists out of middleware buffers.
#include "token/MiddlewareText.h"

#include "text/TextLookup.h"

#include <cstring>

namespace kx {

std::string BufferText(const char* buffer, size_t capacity) {
    if (!buffer || capacity == 0)
        return {};
    const size_t length = strnlen(buffer, capacity - 1);
    if (length < capacity - 1)
        return std::string(buffer, length);
    // Handing the cutter the whole buffer makes it treat the text as cut, so a
    // trailing sequence that lost its continuation bytes goes too.
    return TruncateUtf8(std::string(buffer, capacity), capacity - 1);
}

std::vector<std::string> SplitMultiString(const char* buffer, size_t capacity,
                                          UnterminatedName last) {
    std::vector<std::string> names;
    if (!buffer)
        return names;
    size_t pos = 0;
    while (pos < capacity && buffer[pos] != '\0') {
        const size_t length = strnlen(buffer + pos, capacity - pos);
        if (pos + length == capacity && last == UnterminatedName::Drop)
            break;
        names.emplace_back(buffer + pos, length);
        pos += length + 1;
    }
    return names;
}

} // namespace kx
