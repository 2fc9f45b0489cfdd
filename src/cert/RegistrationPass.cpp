// The scope of a registration pass.
#include "cert/RegistrationPass.h"

#include "cert/StoreRegistration.h"

namespace kx {

RegistrationPass::RegistrationPass() {
    BeginRegistrationPass();
}

RegistrationPass::~RegistrationPass() {
    // A failed commit is logged where it happens; nothing reads a pass's result.
    EndRegistrationPass();
}

} // namespace kx
