// Which middleware file the loader tries.
#include "token/MiddlewareChoice.h"

#include <cstdlib>

namespace kx {

namespace {

// The PKCS #11 middleware's name in the build tree; an installed system
// carries it under the string table's name.
const char kPkcs11File[] = "libtkmw_p11.so";
// Where an installed system keeps the virtual middleware.
const char kSimSubdir[] = "/kxmanager/sim/";

} // namespace

std::string MiddlewareChoice::Requested() {
    const char* value = std::getenv("KX_MIDDLEWARE");
    return value != nullptr ? value : "";
}

std::vector<std::string> MiddlewareChoice::Candidates(const std::string& request,
                                                      const std::string& fileName,
                                                      const std::string& besideDir,
                                                      const std::string& systemDir) {
    if (request.find('/') != std::string::npos)
        return {request};
    if (fileName.empty())
        return {};
    if (request.empty())
        return {besideDir + "/" + fileName, systemDir + "/" + fileName};
    if (request == "sim")
        return {besideDir + "/" + fileName, systemDir + kSimSubdir + fileName};
    if (request == "pkcs11")
        return {besideDir + "/" + kPkcs11File, systemDir + "/" + fileName};
    return {};
}

} // namespace kx
