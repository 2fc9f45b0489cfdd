// Reading a PKCS #12 file. The file is opened without blocking (a FIFO or a
// device must not hang the user interface) and only a regular file is read.
#include "cert/PfxFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx {

namespace {

void say(std::string* reason, const std::string& what) {
    if (reason != nullptr)
        *reason = what;
}

} // namespace

PfxFileStatus ReadPfxFile(const std::string& path, std::vector<uint8_t>& bytes,
                          std::string* reason) {
    // Cleared first, so every failure return leaves `bytes` empty.
    bytes.clear();
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of child programs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        say(reason, std::string("open: ") + std::strerror(errno));
        return PfxFileStatus::OpenFailed;
    }
    struct stat info = {};
    // The opened descriptor is examined rather than the path, so the checks apply to the very file
    // that is read.
    if (::fstat(fd, &info) != 0) {
        say(reason, std::string("size: ") + std::strerror(errno));
        ::close(fd);
        return PfxFileStatus::SizeFailed;
    }
    if (!S_ISREG(info.st_mode)) {
        say(reason, "not a regular file");
        ::close(fd);
        return PfxFileStatus::OpenFailed;
    }
    // For example, a file of 1048576 bytes passes and one of 1048577 bytes is refused.
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kPfxMaxBytes) {
        say(reason, "file of " + std::to_string(info.st_size) + " bytes is too large");
        ::close(fd);
        return PfxFileStatus::TooLarge;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    std::vector<uint8_t> content(size);
    size_t done = 0;
    // read may return fewer bytes than asked or be interrupted; the loop retries on EINTR and
    // continues from `done` until it reaches the size fstat gave.
    while (done < size) {
        const ssize_t n = ::read(fd, content.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before that size means the file shrank; a file that grows while it is read
        // is cut at the size first seen.
        if (n <= 0) {
            say(reason, n < 0 ? std::string("read: ") + std::strerror(errno)
                              : "the file became shorter while it was read");
            ::close(fd);
            return PfxFileStatus::ReadFailed;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes = std::move(content);
    return PfxFileStatus::Ok;
}

} // namespace kx
