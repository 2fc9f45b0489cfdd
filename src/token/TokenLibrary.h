// Finding, loading and binding one middleware library into a FunctionTable. The
// process-wide table uses one instance; tests make their own with other places.
#pragma once

#include "token/FunctionTable.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kx {

class TokenLibrary {
public:
    // fileName is read again at every load attempt, so a change of language between
    // attempts picks the other library.
    TokenLibrary(std::function<std::string()> fileName, std::string besideDir,
                 std::string systemDir);
    TokenLibrary(const std::string& fileName, std::string besideDir, std::string systemDir);

    TokenLibrary(const TokenLibrary&) = delete;
    TokenLibrary& operator=(const TokenLibrary&) = delete;

    // The table, loading first while not loaded; a failed load is retried on the
    // next call. After Retire() nothing is loaded any more.
    FunctionTable& Table();

    // Looks in the beside place, then the system place, and binds every named
    // entry. 1 when TK_ListReaders and TK_ConnectDev are bound, else 0 (a library
    // that was found stays loaded with what it bound).
    int Load();

    // Closes the library and clears the handle and the loaded flag. The entries stay
    // as they were: the library is opened with RTLD_NODELETE, so a thread still
    // blocked inside it keeps valid code and pointers until the process ends.
    void Unload();

    // Unloads for good: from here on Table() hands out the table as it is and never
    // loads again. The process's exit runs this, so that a thread still working
    // during exit cannot reload the library from string tables exit is destroying.
    void Retire();

    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    // Full path of the file that was opened, empty when none.
    std::string LoadedPath() const;
    // The files Load tries, in order.
    std::vector<std::string> Candidates() const;
    // Why the last load could not open a file that exists (the loader's words),
    // empty when none failed that way.
    std::string LastOpenError() const;

    // The directory of the running executable from /proc/self/exe, empty when it
    // cannot be read.
    static std::string ExecutableDirectory();

private:
    std::vector<std::string> candidatesFor(const std::string& name) const;

    FunctionTable m_table;
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_retired{false};
    std::function<std::string()> m_fileName;
    std::string m_besideDir;
    std::string m_systemDir;
    std::string m_loadedPath;
    std::string m_openError;
    std::string m_lastWarning;
    mutable std::recursive_mutex m_loadMutex;
};

} // namespace kx
