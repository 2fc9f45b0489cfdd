// A registration pass: every certificate the calling thread registers while the
// pass lives goes into one store transaction, committed when it ends. Other
// programs see the pass's registrations all at once, and a process killed in
// the middle leaves the store as it was before the pass. Each registration still
// stands alone inside it: one that fails is undone by itself and answers as it
// would outside a pass.
#pragma once

namespace kx {

class RegistrationPass {
public:
    RegistrationPass();
    ~RegistrationPass();
    RegistrationPass(const RegistrationPass&) = delete;
    RegistrationPass& operator=(const RegistrationPass&) = delete;
};

} // namespace kx
