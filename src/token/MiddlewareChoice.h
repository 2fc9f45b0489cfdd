// Which middleware file the loader tries. By default the file named by the
// string table (beside the executable first, then the system library
// directory). KX_MIDDLEWARE (which the command-line option --middleware
// sets) picks another: "sim" the virtual middleware, "pkcs11" the PKCS #11 middleware, or
// the path of a library.
#pragma once

#include <string>
#include <vector>

namespace kx {

class MiddlewareChoice {
public:
    // The request in effect: KX_MIDDLEWARE, empty when unset.
    static std::string Requested();

    // The files to try, in order. An unknown word gives none.
    static std::vector<std::string> Candidates(const std::string& request,
                                               const std::string& fileName,
                                               const std::string& besideDir,
                                               const std::string& systemDir);
};

} // namespace kx
