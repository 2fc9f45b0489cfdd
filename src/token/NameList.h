// A list of names the middleware answers as a multi-string (readers,
// key containers). It is first asked for in the buffer the callers have always
// offered; a middleware that answers the list does not fit (with the size it
// needs, as the contract says) is asked again with that size, so a token with
// many containers, or a system with many readers or long names, is listed
// whole. The need is taken up to 1 MiB, and asked for twice at most (a list that
// grew meanwhile).
#pragma once

#include "token/FunctionTable.h"
#include "token/MiddlewareText.h"
#include "token/TkApi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx {

struct NameList {
    // The largest need that is asked again.
    static constexpr uint32_t kLargestSize = 1u << 20;
    // The buffers offered first: the sizes the callers have always used.
    static constexpr uint32_t kContainersFirstSize = 512;
    static constexpr uint32_t kReadersFirstSize = TK_TEXT_BUFFER;

    TK_RV status = TK_OK;           // the last call's
    std::vector<std::string> names; // in the middleware's order
    uint32_t count = 0;             // the count the middleware reported

    // One call of a listing entry: (buffer, in: capacity / out: size, count).
    using Call = std::function<TK_RV(char*, uint32_t*, uint32_t*)>;
    // Lists through `call`, named `entry` in the log. `count` is preset to
    // `presetCount` before each call; `last` says what becomes of a last name
    // that runs to the end of the buffer.
    static NameList Read(const char* entry, const Call& call, uint32_t firstSize,
                         uint32_t presetCount, UnterminatedName last = UnterminatedName::Drop);

    // The key containers of a token or application (TK_EnumContainer; the count
    // is preset to 8).
    static NameList Containers(FunctionTable& table, TK_HANDLE handle);
    // The readers (TK_ListReaders; the count is preset to `presetCount`).
    static NameList Readers(FunctionTable& table, uint32_t presetCount = 0,
                            UnterminatedName last = UnterminatedName::Drop);
};

} // namespace kx
