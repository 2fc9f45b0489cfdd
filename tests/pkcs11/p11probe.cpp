// Loads a token middleware in a process of its own and prints what it sees,
// so the tests can try settings that hold for a whole process (which module,
// a module that fails to start) and read the library's log lines.
//   p11probe LIBRARY list        readers, their state, containers and flags
//   p11probe LIBRARY wait N      the next N events
//   p11probe LIBRARY diagnose    the diagnosis text
// Exit status: 0, or 1 with the failing entry and status on standard output.
#include "token/TkApi.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Parses a NUL-separated list that ends at an empty name or at size. For example, "A\0B\0\0" with
// size 5 gives {"A", "B"}.
std::vector<std::string> split(const char* data, uint32_t size) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < size && data[i] != '\0';) {
        names.emplace_back(data + i);
        i += static_cast<uint32_t>(names.back().size()) + 1;
    }
    return names;
}

// Resolves an entry or prints "missing NAME" and exits with status 1, the same failure status that
// fail gives.
template <typename T> T entry(void* lib, const char* name) {
    T fn = reinterpret_cast<T>(dlsym(lib, name));
    if (fn == nullptr) {
        std::printf("missing %s\n", name);
        std::exit(1);
    }
    return fn;
}

// Prints the failing entry and its status as eight hex digits; main returns the 1.
int fail(const char* what, TK_RV rv) {
    std::printf("%s: 0x%08X\n", what, rv);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Fewer than two arguments exits with status 2 and prints nothing.
    if (argc < 3)
        return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 1;
    }
    const std::string what = argv[2];
    // The buffer size goes in through length. A nonzero result prints through fail, and otherwise
    // the text is printed up to its first NUL.
    if (what == "diagnose") {
        using Diagnose = int (*)(char*, unsigned int*);
        std::vector<char> text(8192);
        unsigned int length = static_cast<unsigned int>(text.size());
        const int rv = entry<Diagnose>(lib, "TKX_Diagnose")(text.data(), &length);
        if (rv != 0)
            return fail("TKX_Diagnose", static_cast<TK_RV>(rv));
        std::fputs(text.data(), stdout);
        return 0;
    }
    auto listReaders = entry<PFN_TK_ListReaders>(lib, "TK_ListReaders");
    // Readers are listed first, and "ready" is flushed before waiting, so whoever reads the pipe
    // knows the middleware is up before it changes any slots. Without a count, one event is
    // awaited.
    if (what == "wait") {
        auto waitEvent = entry<PFN_TK_WaitForDevEvent>(lib, "TK_WaitForDevEvent");
        char names[1024];
        uint32_t size = sizeof names, count = 0;
        TK_RV rv = listReaders(names, &size, &count);
        if (rv != TK_OK)
            return fail("TK_ListReaders", rv);
        std::printf("ready\n");
        std::fflush(stdout);
        for (int i = argc > 3 ? std::atoi(argv[3]) : 1; i > 0; --i) {
            char name[260];
            uint32_t nameSize = sizeof name, code = 0;
            rv = waitEvent(name, &nameSize, &code);
            if (rv != TK_OK)
                return fail("TK_WaitForDevEvent", rv);
            std::printf("event %u %s\n", code, name);
            std::fflush(stdout);
        }
        return 0;
    }
    auto state = entry<PFN_TK_GetDevState>(lib, "TK_GetDevState");
    auto connect = entry<PFN_TK_ConnectDev>(lib, "TK_ConnectDev");
    auto label = entry<PFN_TK_ReadLabel>(lib, "TK_ReadLabel");
    auto containers = entry<PFN_TK_EnumContainer>(lib, "TK_EnumContainer");
    auto param = entry<PFN_TK_GetContainerParam>(lib, "TK_GetContainerParam");
    auto readCert = entry<PFN_TK_ReadCert>(lib, "TK_ReadCert");
    char names[1024];
    uint32_t size = sizeof names, count = 0;
    TK_RV rv = listReaders(names, &size, &count);
    if (rv != TK_OK)
        return fail("TK_ListReaders", rv);
    // Each reader's state is printed. A failed query or a zero state skips connecting to it.
    for (const std::string& reader : split(names, size)) {
        uint32_t s = 0;
        rv = state(reader.c_str(), &s);
        std::printf("reader %s state 0x%X\n", reader.c_str(), s);
        if (rv != TK_OK || s == 0)
            continue;
        TK_HANDLE dev = 0;
        rv = connect(reader.c_str(), &dev);
        if (rv != TK_OK)
            return fail("TK_ConnectDev", rv);
        char text[TK_TEXT_BUFFER];
        uint32_t length = 0;
        rv = label(dev, text, &length);
        if (rv != TK_OK)
            return fail("TK_ReadLabel", rv);
        std::printf("  label %s\n", text);
        std::vector<char> list(65536);
        uint32_t listSize = static_cast<uint32_t>(list.size());
        rv = containers(dev, list.data(), &listSize, &count);
        if (rv != TK_OK)
            return fail("TK_EnumContainer", rv);
        for (const std::string& c : split(list.data(), listSize)) {
            uint32_t flags = 0;
            rv = param(dev, c.c_str(), &flags);
            if (rv != TK_OK)
                return fail("TK_GetContainerParam", rv);
            std::printf("  container %s flags 0x%05X", c.c_str(), flags);
            // With a null buffer only the length is asked for. A kind that has no certificate
            // prints nothing.
            for (uint32_t kind : {TK_KEY_SIGNATURE, TK_KEY_EXCHANGE}) {
                uint32_t certLength = 0;
                if (readCert(dev, c.c_str(), kind, nullptr, &certLength) == TK_OK)
                    std::printf(" cert%u %u", kind, certLength);
            }
            std::printf("\n");
        }
    }
    return 0;
}
