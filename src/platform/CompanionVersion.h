// The version shown in the main window's title, taken from the companion
// library "libVerGuard20203.so": its exported C string `FileVersion`
// (declared there as `extern "C" const char FileVersion[]`, e.g. "1, 0, 2, 3").
#pragma once

#include <string>
#include <string_view>

namespace kx {

class CompanionVersion {
public:
    static constexpr const char* kLibraryName = "libVerGuard20203.so";
    static constexpr const char* kSymbolName = "FileVersion";
    // Longest raw value looked at; the rest is ignored.
    static constexpr size_t kMaxRawLength = 49;

    // The version of the companion library found by the dynamic loader's search;
    // empty when the library or its value is missing.
    static std::string Read();
    // The same for a given library file (a bare name goes through the loader's
    // search, a path with '/' is opened as it is).
    static std::string Read(const std::string& library);

    // The title's rule: the first 49 characters, of which the digits remain and
    // each ',' becomes '.'; everything else is dropped ("1, 0, 2, 3" -> "1.0.2.3").
    static std::string ApplyRule(std::string_view raw);
};

} // namespace kx
