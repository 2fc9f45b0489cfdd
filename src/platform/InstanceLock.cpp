// The single-instance lock file. Its descriptor is deliberately never closed: the
// lock must live exactly as long as the process.
#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {

namespace {

bool usablePrivateDirectory(const std::string& path) {
    struct stat info {};
    // lstat: a symbolic link planted in /tmp by someone else must not redirect us.
    if (lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A private folder at `path`, made (mode 0700) when missing; empty when it
// cannot be made or is not ours alone.
std::string privateFolder(const std::string& path) {
    std::string partial;
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        partial = path.substr(0, slash);
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return {};
        }
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return usablePrivateDirectory(path) ? path : std::string();
}

} // namespace

std::string InstanceLock::LockDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        if (stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
            return runtime;
        }
    }
    // Without a runtime folder: one under the user's own cache folder, which
    // nobody else can make first (a folder in /tmp can be taken by anyone, and
    // a refused one let two managers run).
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string base;
    if (cache != nullptr && cache[0] == '/') {
        base = cache;
    } else if (home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.cache";
    }
    if (!base.empty()) {
        const std::string folder = privateFolder(base + "/kxmanager");
        if (!folder.empty()) {
            return folder;
        }
    }
    // No home at all: the old place, as long as it is ours alone.
    return privateFolder("/tmp/kxmanager-" + std::to_string(geteuid()));
}

std::string InstanceLock::LockPath(const std::string& name) {
    const std::string directory = LockDirectory();
    if (directory.empty()) {
        return {};
    }
    std::string file = name;
    for (char& c : file) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    return directory + "/kxmanager-" + file + ".lock";
}

InstanceLock::Result InstanceLock::Acquire(const std::string& name) {
    const std::string path = LockPath(name);
    if (path.empty()) {
        return Result::Failed;
    }
    // O_CLOEXEC: programs we start must not inherit, and so prolong, the lock.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Result::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return Result::Acquired;
    }
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
}

} // namespace kx
