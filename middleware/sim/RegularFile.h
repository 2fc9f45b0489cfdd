// A file opened the careful way for entries anybody may have planted in the
// reader folder or named as a token image: the last path component is never
// followed when it is a symbolic link, the open never blocks (a FIFO or a
// device answers at once), only regular files are kept, and reads stop at a
// size limit.
#ifndef TKSIM_REGULARFILE_H
#define TKSIM_REGULARFILE_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tksim {

class RegularFile {
public:
    enum class Check {
        Ok,
        Missing,    // no entry of that name
        NotRegular, // a symbolic link, FIFO, device, socket or folder
        TooLarge,   // larger than the limit given to open()
        Unreadable, // any other failure to open; error() holds errno
    };

    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // accessMode: O_RDONLY or O_RDWR.
    Check open(const std::string& path, int accessMode, uint64_t maxBytes);
    // The whole file (at most the limit given to open()); false on a read error.
    bool readAll(std::string& content);
    // Whether `path` still names the file that was opened (same device and inode).
    bool sameAs(const std::string& path) const;
    void close();

    int fd() const { return m_fd; }
    const struct stat& status() const { return m_stat; }
    int error() const { return m_error; }

    static const char* describe(Check check);

private:
    int m_fd = -1;
    int m_error = 0;
    uint64_t m_limit = 0;
    struct stat m_stat {};
};

} // namespace tksim

#endif
