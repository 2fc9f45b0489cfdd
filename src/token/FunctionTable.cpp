// The process-wide function table and its accessor.
#include "token/FunctionTable.h"

#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/TokenLibrary.h"

#include <cstdlib>

namespace kx {

namespace {

// Never destroyed: the monitor thread may still call through the table while the
// process runs its exit handlers.
TokenLibrary& processLibrary() {
    static TokenLibrary* library = [] {
        auto* created = new TokenLibrary([] { return LoadText(textid::MiddlewareFile); },
                                         TokenLibrary::ExecutableDirectory(), KX_SYSTEM_LIBDIR);
        std::atexit(UnloadFunctionTable);
        return created;
    }();
    return *library;
}

} // namespace

TokenLibrary& ProcessTokenLibrary() {
    return processLibrary();
}

FunctionTable& GetFunctionTable() {
    return processLibrary().Table();
}

std::string LoadedLibraryPath() {
    return processLibrary().LoadedPath();
}

void UnloadFunctionTable() {
    processLibrary().Unload();
}

} // namespace kx
