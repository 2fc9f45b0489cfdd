// Any bytes as a token image: the middleware must refuse what is no image of
// its own and read what is, without trusting a byte of it.
#include "TokenRig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TokenRig& rig = TokenRig::instance();
    rig.putImage(std::string(reinterpret_cast<const char*>(data), size));
    rig.walk();
    return 0;
}
