// Finding, loading and binding the middleware library.
#include "token/TokenLibrary.h"

#include "token/MiddlewareChoice.h"
#include "token/TokenLog.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <utility>
#include <vector>

namespace kx {

namespace {

// Rebinding after a failed attempt may run while another thread reads the table:
// a position is written only when its value really changes.
template <typename Entry> void assignIfChanged(Entry& slot, Entry value) {
    if (slot != value)
        slot = value;
}

template <typename Entry> void bindEntry(void* module, Entry& slot, const char* name) {
    Entry value = nullptr;
    if (module) {
        dlerror();
        value = reinterpret_cast<Entry>(dlsym(module, name));
    }
    assignIfChanged(slot, value);
}

// RTLD_NODELETE: the monitor thread may still be blocked inside the library when the
// process exits and the unload runs; its code must stay mapped.
void* openLibrary(const std::string& path) {
    qCDebug(lcToken, "trying the middleware %s", path.c_str());
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

} // namespace

TokenLibrary::TokenLibrary(std::function<std::string()> fileName, std::string besideDir,
                           std::string systemDir)
    : m_fileName(std::move(fileName)), m_besideDir(std::move(besideDir)),
      m_systemDir(std::move(systemDir)) {}

TokenLibrary::TokenLibrary(const std::string& fileName, std::string besideDir,
                           std::string systemDir)
    : TokenLibrary([fileName] { return fileName; }, std::move(besideDir), std::move(systemDir)) {}

FunctionTable& TokenLibrary::Table() {
    if (!m_loaded.load(std::memory_order_acquire) && !m_retired.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(m_loadMutex);
        if (m_retired.load(std::memory_order_relaxed))
            return m_table;
        // The flag is raised only after a successful bind, so a reader on another
        // thread never takes a half-bound table for a loaded one.
        if (!m_loaded.load(std::memory_order_relaxed) && Load() == 1)
            m_loaded.store(true, std::memory_order_release);
    }
    return m_table;
}

int TokenLibrary::Load() {
    std::lock_guard<std::recursive_mutex> lock(m_loadMutex);
    const std::string name = m_fileName ? m_fileName() : std::string();

    // A library kept from an earlier failed attempt is let go, so that this search
    // can find another file; with RTLD_NODELETE its code stays mapped meanwhile.
    if (m_table.module) {
        dlclose(m_table.module);
        m_table.module = nullptr;
    }
    m_loadedPath.clear();

    // A failed load is tried again on the next call: each problem is told once.
    auto warnOnce = [this](const std::string& text) {
        if (text != m_lastWarning)
            qCWarning(lcToken, "%s", text.c_str());
        m_lastWarning = text;
    };
    // KX_MIDDLEWARE (or --middleware) may name another file than the default.
    const std::string request = MiddlewareChoice::Requested();
    const std::vector<std::string> candidates = candidatesFor(name);
    if (candidates.empty() && !request.empty())
        warnOnce("KX_MIDDLEWARE=" + request + ": not sim, pkcs11 or a library path");
    void* module = nullptr;
    std::string path;
    m_openError.clear();
    for (const std::string& candidate : candidates) {
        qCDebug(lcToken, "trying middleware %s", candidate.c_str());
        module = openLibrary(candidate);
        if (module) {
            path = candidate;
            break;
        }
        const char* error = dlerror();
        const std::string reason = error ? error : "cannot be opened";
        // A place without the file is an ordinary miss: the search goes on.
        if (access(candidate.c_str(), F_OK) != 0) {
            qCDebug(lcToken, "no middleware at %s", candidate.c_str());
            continue;
        }
        warnOnce("cannot load the middleware " + candidate + ": " + reason);
        // Kept for the set-up check: why a file that is there did not open.
        if (m_openError.empty())
            m_openError = reason;
    }
    if (!module && !candidates.empty())
        warnOnce("no middleware library could be loaded (last tried " + candidates.back() + ")");

    FunctionTable& t = m_table;
    VisitNamedEntries(t,
                      [module](auto& slot, const char* entry) { bindEntry(module, slot, entry); });
    // An optional extension: a middleware without it loads all the same.
    bindEntry(module, t.TKX_GetCertUri, "TKX_GetCertUri");

    if (!module)
        return 0;
    m_table.module = module;
    m_loadedPath = path;
    m_lastWarning.clear();
    if (!t.TK_ListReaders || !t.TK_ConnectDev) {
        qCWarning(lcToken, "the middleware %s exports no TK_ListReaders or TK_ConnectDev",
                  path.c_str());
        return 0;
    }
    qCInfo(lcToken, "middleware loaded: %s", path.c_str());
    return 1;
}

void TokenLibrary::Unload() {
    std::lock_guard<std::recursive_mutex> lock(m_loadMutex);
    if (!m_table.module)
        return;
    dlclose(m_table.module);
    m_table.module = nullptr;
    m_loadedPath.clear();
    m_loaded.store(false, std::memory_order_release);
}

std::vector<std::string> TokenLibrary::candidatesFor(const std::string& name) const {
    return MiddlewareChoice::Candidates(MiddlewareChoice::Requested(), name, m_besideDir,
                                        m_systemDir);
}

std::vector<std::string> TokenLibrary::Candidates() const {
    return candidatesFor(m_fileName ? m_fileName() : std::string());
}

std::string TokenLibrary::LastOpenError() const {
    std::lock_guard<std::recursive_mutex> lock(m_loadMutex);
    return m_openError;
}

void TokenLibrary::Retire() {
    std::lock_guard<std::recursive_mutex> lock(m_loadMutex);
    m_retired.store(true, std::memory_order_release);
    Unload();
}

std::string TokenLibrary::LoadedPath() const {
    std::lock_guard<std::recursive_mutex> lock(m_loadMutex);
    return m_loadedPath;
}

std::string TokenLibrary::ExecutableDirectory() {
    char path[PATH_MAX + 1] = {};
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0)
        return std::string();
    const std::string full(path, static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return full.substr(0, slash);
}

} // namespace kx
