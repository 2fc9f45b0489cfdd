// The named lock that keeps one manager per build code on a user's desktop: a
// lock file named after the lock's name, flock()ed and held for the rest of the
// process's life. The kernel drops the lock when the process ends, also after a
// crash, so a later start never finds a stale one.
#pragma once

#include <string>

namespace kx {

class InstanceLock {
public:
    enum class Result {
        Acquired,      // this process holds the lock now
        HeldElsewhere, // another instance holds it
        Failed,        // no lock could be made (no usable directory or file)
    };

    // Takes the lock named `name` if it is free. Asking again for a lock this
    // process already holds answers HeldElsewhere, as a second creation of a
    // named mutex reports that it already exists.
    static Result Acquire(const std::string& name);

    // The directory of the lock files: $XDG_RUNTIME_DIR, else kxmanager-<uid>
    // (created with mode 0700) in $TMPDIR or /tmp. Empty when neither is usable.
    static std::string LockDirectory();
    // The lock file for `name` ('/' and NUL cannot be part of a file name and
    // become '_'); empty when there is no lock directory.
    static std::string LockPath(const std::string& name);
};

} // namespace kx
