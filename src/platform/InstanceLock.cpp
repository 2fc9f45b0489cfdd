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

} // namespace

std::string InstanceLock::LockDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        if (stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
            return runtime;
        }
    }
    // The temporary folder the user chose (TMPDIR), else /tmp.
    std::string temporary = "/tmp";
    const char* chosen = std::getenv("TMPDIR");
    struct stat info {};
    if (chosen != nullptr && chosen[0] == '/' && stat(chosen, &info) == 0 && S_ISDIR(info.st_mode))
        temporary = chosen;
    while (temporary.size() > 1 && temporary.back() == '/')
        temporary.pop_back();
    const std::string fallback = temporary + "/kxmanager-" + std::to_string(geteuid());
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return usablePrivateDirectory(fallback) ? fallback : std::string();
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
