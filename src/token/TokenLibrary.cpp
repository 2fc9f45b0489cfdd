// Finding, loading and binding the middleware library.
#include "token/TokenLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <utility>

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
    if (!m_loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(m_loadMutex);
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

    void* module = nullptr;
    std::string path;
    if (!name.empty()) {
        path = m_besideDir + "/" + name;
        module = openLibrary(path);
        if (!module) {
            path = m_systemDir + "/" + name;
            module = openLibrary(path);
        }
    }

    FunctionTable& t = m_table;
    bindEntry(module, t.TK_GetDevType, "TK_GetDevType");
    bindEntry(module, t.TK_GetHWSerial, "TK_GetHWSerial");
    bindEntry(module, t.TK_EnumApplication, "TK_EnumApplication");
    bindEntry(module, t.TK_OpenApplication, "TK_OpenApplication");
    bindEntry(module, t.TK_CloseApplication, "TK_CloseApplication");
    bindEntry(module, t.TK_ReadLabel, "TK_ReadLabel");
    bindEntry(module, t.TK_WriteLabel, "TK_WriteLabel");
    bindEntry(module, t.TK_GetSerial, "TK_GetSerial");
    bindEntry(module, t.TK_GetTotalSize, "TK_GetTotalSize");
    bindEntry(module, t.TK_GetFreeSize, "TK_GetFreeSize");
    bindEntry(module, t.TK_ListReaders, "TK_ListReaders");
    bindEntry(module, t.TK_WaitForDevEvent, "TK_WaitForDevEvent");
    bindEntry(module, t.TK_GetDevState, "TK_GetDevState");
    bindEntry(module, t.TK_ConnectDev, "TK_ConnectDev");
    bindEntry(module, t.TK_DisConnectDev, "TK_DisConnectDev");
    bindEntry(module, t.TK_EnumContainer, "TK_EnumContainer");
    bindEntry(module, t.TK_GetContainerParam, "TK_GetContainerParam");
    bindEntry(module, t.TK_DeleteContainer, "TK_DeleteContainer");
    bindEntry(module, t.TK_ReadCert, "TK_ReadCert");
    bindEntry(module, t.TK_Transmit, "TK_Transmit");
    bindEntry(module, t.TK_VerifyUserPin, "TK_VerifyUserPin");
    bindEntry(module, t.TK_ChangeUserPin, "TK_ChangeUserPin");
    bindEntry(module, t.TK_GetDevInfo, "TK_GetDevInfo");
    bindEntry(module, t.TK_GetPinChangeTag, "TK_GetPinChangeTag");
    // The two certificate-page operations sit in otherwise unnamed positions.
    bindEntry(module, t.TK_DeleteCert, "TK_DeleteCert");
    bindEntry(module, t.TK_WritePfx, "TK_WritePfx");

    if (!module)
        return 0;
    m_table.module = module;
    m_loadedPath = path;
    return (t.TK_ListReaders && t.TK_ConnectDev) ? 1 : 0;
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
