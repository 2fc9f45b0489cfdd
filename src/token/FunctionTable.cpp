// The process-wide function table and its accessor.
#include "token/FunctionTable.h"

#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/TokenLibrary.h"

#include <cstdlib>

namespace kx {

namespace {

TokenLibrary& processLibrary();

// At exit the library goes for good: a token event the monitor thread still
// handles must not load it again from string tables exit is tearing down.
void retireAtExit() {
    processLibrary().Retire();
}

// Never destroyed: the monitor thread may still call through the table while the
// process runs its exit handlers.
TokenLibrary& processLibrary() {
    static TokenLibrary* library = [] {
        auto* created = new TokenLibrary([] { return LoadText(textid::MiddlewareFile); },
                                         TokenLibrary::ExecutableDirectory(), KX_SYSTEM_LIBDIR);
        std::atexit(retireAtExit);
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
