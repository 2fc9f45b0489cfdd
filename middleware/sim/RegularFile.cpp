// Careful opening of reader entries and token images.
#include "RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tksim {

RegularFile::~RegularFile() {
    close();
}

void RegularFile::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

RegularFile::Check RegularFile::open(const std::string& path, int accessMode, uint64_t maxBytes) {
    close();
    m_error = 0;
    m_limit = maxBytes;
    int fd = ::open(path.c_str(), accessMode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        if (m_error == ENOENT || m_error == ENOTDIR)
            return Check::Missing;
        // O_NOFOLLOW answers ELOOP for a symbolic link; a folder opened for
        // writing answers EISDIR; a FIFO without reader opened for writing ENXIO.
        if (m_error == ELOOP || m_error == EISDIR || m_error == ENXIO)
            return Check::NotRegular;
        return Check::Unreadable;
    }
    if (::fstat(fd, &m_stat) != 0) {
        m_error = errno;
        ::close(fd);
        return Check::Unreadable;
    }
    if (!S_ISREG(m_stat.st_mode)) {
        ::close(fd);
        return Check::NotRegular;
    }
    if (static_cast<uint64_t>(m_stat.st_size) > maxBytes) {
        ::close(fd);
        return Check::TooLarge;
    }
    // A regular file never blocks; later reads need no special care.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    return Check::Ok;
}

bool RegularFile::readAll(std::string& content) {
    content.clear();
    if (m_fd < 0)
        return false;
    // One byte beyond the limit tells a file that grew since open() apart.
    char buffer[4096];
    while (content.size() <= m_limit) {
        ssize_t n = ::pread(m_fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content.append(buffer, static_cast<size_t>(n));
    }
    content.clear();
    return false;
}

bool RegularFile::sameAs(const std::string& path) const {
    struct stat now {};
    return m_fd >= 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == m_stat.st_dev &&
           now.st_ino == m_stat.st_ino;
}

const char* RegularFile::describe(Check check) {
    switch (check) {
    case Check::Ok:
        return "a regular file";
    case Check::Missing:
        return "missing";
    case Check::NotRegular:
        return "not a regular file (symbolic link, FIFO, device or folder)";
    case Check::TooLarge:
        return "larger than the limit";
    case Check::Unreadable:
        return "unreadable";
    }
    return "unknown";
}

} // namespace tksim
