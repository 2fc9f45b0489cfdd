// The PKCS #11 module under the middleware: which file it is, loading it once
// per process, and what went wrong when it did not load.
#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <mutex>
#include <string>

namespace tkp11 {

class P11Module {
public:
    // The process-wide module. Never destroyed: a thread may still be blocked
    // inside the module when the process ends.
    static P11Module& instance();

    // The function list, loading and initialising the module first when needed;
    // null when that failed (a failed attempt is repeated at most every few
    // seconds, so a poll does not hammer a broken module).
    CK_FUNCTION_LIST* functions();

    // The module file: KX_PKCS11_MODULE, else the `module=` line of
    // $XDG_CONFIG_HOME/kxmanager/pkcs11.conf, else p11-kit's proxy.
    static std::string configuredPath();

    // Findings for the diagnosis entry, one per line.
    std::string report();

private:
    P11Module() = default;
    bool load();

    std::mutex m_mutex;
    CK_FUNCTION_LIST* m_functions = nullptr;
    void* m_library = nullptr;
    std::string m_path;
    std::string m_problem;
    CK_RV m_initResult = CKR_OK;
    bool m_attempted = false;
    std::chrono::steady_clock::time_point m_lastAttempt;
};

} // namespace tkp11
