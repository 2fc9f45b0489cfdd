// Loading the PKCS #11 module.
#include "P11Module.h"

#include "P11Util.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>

#ifndef TKP11_DEFAULT_MODULE
// The module file used when neither KX_PKCS11_MODULE nor a `module=` line in the config file names
// one; defining the macro at build time replaces it.
#define TKP11_DEFAULT_MODULE "p11-kit-proxy.so"
#endif

namespace tkp11 {

namespace {

// Cuts spaces, tabs, CR and LF at both ends; an all-blank line gives an empty string, so "  module
// = x.so \r" becomes "module = x.so".
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// XDG_CONFIG_HOME counts only when it is an absolute path; a relative or unset value falls back to
// $HOME/.config, and no HOME at all gives an empty path that configuredPath skips.
std::string configFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/')
        return std::string(config) + "/kxmanager/pkcs11.conf";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return {};
    return std::string(home) + "/.config/kxmanager/pkcs11.conf";
}

} // namespace

P11Module& P11Module::instance() {
    // Made on the heap and never deleted, so no destructor runs at exit.
    static P11Module* module = new P11Module();
    return *module;
}

std::string P11Module::configuredPath() {
    const char* env = std::getenv("KX_PKCS11_MODULE");
    if (env != nullptr && *env != '\0')
        return env;
    const std::string file = configFile();
    if (!file.empty()) {
        std::ifstream in(file);
        std::string line;
        // The first uncommented line whose trimmed key is exactly "module" wins; lines without '='
        // or with another key are skipped, and a missing file simply yields no lines.
        while (std::getline(in, line)) {
            line = trimmed(line);
            if (line.empty() || line[0] == '#')
                continue;
            const size_t equals = line.find('=');
            if (equals != std::string::npos && trimmed(line.substr(0, equals)) == "module")
                return trimmed(line.substr(equals + 1));
        }
    }
    return TKP11_DEFAULT_MODULE;
}

CK_FUNCTION_LIST* P11Module::functions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_functions != nullptr)
        return m_functions;
    const auto now = std::chrono::steady_clock::now();
    // After a failure, calls within three seconds return null without touching the module; once
    // loaded, the early return above answers every later call.
    if (m_attempted && now - m_lastAttempt < std::chrono::seconds(3))
        return nullptr;
    m_attempted = true;
    m_lastAttempt = now;
    if (!load())
        logLine("%s", m_problem.c_str());
    return m_functions;
}

bool P11Module::load() {
    // The path is looked up again on every attempt, so an edited config is read after a failure.
    m_path = configuredPath();
    m_problem.clear();
    // A library kept from an earlier attempt whose C_Initialize failed is reused, not opened
    // again.
    if (m_library == nullptr) {
        // RTLD_NODELETE: a thread blocked in the module's wait keeps valid code.
        m_library = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (m_library == nullptr) {
            const char* error = dlerror();
            m_problem = "cannot load PKCS #11 module " + m_path + ": " +
                        (error != nullptr ? error : "unknown error");
            return false;
        }
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr ||
        list->C_Initialize == nullptr) {
        m_problem = m_path + " is not a PKCS #11 module (no usable C_GetFunctionList)";
        // The handle is dropped so the next attempt calls dlopen afresh.
        dlclose(m_library);
        m_library = nullptr;
        return false;
    }
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    m_initResult = list->C_Initialize(&args);
    // CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success because the module is then usable; on any
    // other error the library stays open and m_functions stays null.
    if (m_initResult != CKR_OK && m_initResult != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        m_problem = "C_Initialize of " + m_path + " failed: " + rvName(m_initResult);
        return false;
    }
    m_functions = list;
    return true;
}

std::string P11Module::report() {
    // Called before taking the lock because functions() locks m_mutex itself, and std::mutex is
    // not recursive.
    functions();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Falls back to configuredPath when no attempt has stored a path.
    std::string out = "module: " + (m_path.empty() ? configuredPath() : m_path) + "\n";
    if (m_functions == nullptr) {
        out += "loaded: no\n";
        if (!m_problem.empty())
            out += "problem: " + m_problem + "\n";
        return out;
    }
    out += "loaded: yes\n";
    out += "C_Initialize: " + rvName(m_initResult) + "\n";
    CK_INFO info = {};
    // The library line appears only when C_GetInfo succeeds; its fixed-width fields go through
    // fieldText.
    if (m_functions->C_GetInfo(&info) == CKR_OK) {
        out += "library: " + fieldText(info.manufacturerID, sizeof info.manufacturerID) + ", " +
               fieldText(info.libraryDescription, sizeof info.libraryDescription) + " " +
               std::to_string(info.libraryVersion.major) + "." +
               std::to_string(info.libraryVersion.minor) + "\n";
    }
    return out;
}

} // namespace tkp11
