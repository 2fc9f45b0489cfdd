// Reads the companion library's version string. The library is loaded for this
// one call only and released again.
#include "platform/CompanionVersion.h"

#include <cstring>
#include <dlfcn.h>

namespace kx {

std::string CompanionVersion::Read() {
    return Read(kLibraryName);
}

std::string CompanionVersion::Read(const std::string& library) {
    if (library.empty()) {
        return {};
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return {};
    }
    std::string version;
    if (const auto* raw = static_cast<const char*>(dlsym(handle, kSymbolName))) {
        // Bounded read: a value without a terminator within the limit is cut, not
        // followed into whatever lies behind it.
        version = ApplyRule(std::string_view(raw, strnlen(raw, kMaxRawLength)));
    }
    dlclose(handle);
    return version;
}

std::string CompanionVersion::ApplyRule(std::string_view raw) {
    raw = raw.substr(0, kMaxRawLength);
    std::string version;
    for (char c : raw) {
        if (c >= '0' && c <= '9') {
            version += c;
        } else if (c == ',') {
            version += '.';
        }
    }
    return version;
}

} // namespace kx
