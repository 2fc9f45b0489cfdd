// The key-container names of a token or application, as TK_EnumContainer gives
// them. The list is first asked for in the 512 bytes the callers have always
// offered; a middleware that answers the list does not fit (with the size it
// needs, as the contract says) is asked again with that size, so a token with
// many containers, or long names, is listed whole. The need is taken up to
// 1 MiB, and asked for twice at most (a list that grew meanwhile).
#pragma once

#include "token/FunctionTable.h"
#include "token/TkApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct ContainerNames {
    // The buffer offered first, and the largest need that is asked again.
    static constexpr uint32_t kFirstSize = 512;
    static constexpr uint32_t kLargestSize = 1u << 20;

    TK_RV status = TK_OK;           // the last call's
    std::vector<std::string> names; // in the middleware's order
    uint32_t count = 8;             // the count the middleware reported (preset to 8)

    static ContainerNames Read(FunctionTable& table, TK_HANDLE handle);
};

} // namespace kx
