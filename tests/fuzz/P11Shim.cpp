// The PKCS #11 module the middleware loads in fuzz_p11: it hands over the
// function list of the program that loaded it (KxFuzzP11_GetFunctionList),
// whose answers come from the fuzz input.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    using Getter = CK_RV (*)(CK_FUNCTION_LIST**);
    auto get = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "KxFuzzP11_GetFunctionList"));
    return get != nullptr ? get(list) : CKR_GENERAL_ERROR;
}
