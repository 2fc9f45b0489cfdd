// Reader directory of the virtual readers. Entries are created complete and
// then linked into place, so a watcher never sees a half-written slot.
#include "ReaderDirectory.h"

#include "RegularFile.h"
#include "SimUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tksim {

namespace {

// Slot entries are named by this prefix plus the decimal reader index, for example "slot.3";
// parseSlotName reads that form back.
constexpr const char* kSlotPrefix = "slot.";
// Control entries carry their own prefix, so a watcher can tell them from slot entries by the name
// alone.
constexpr const char* kControlPrefix = "ctl.";
constexpr const char* kWakeTag = "wake";
// A slot holds a nonce line and a path line; anything larger was not written
// by plug() and is not read further.
constexpr uint64_t kMaxSlotBytes = 64 + 1 + PATH_MAX + 1;

// The order is: TKSIM_DIR if it is set and non-empty, taken as it stands; then XDG_DATA_HOME, but
// only when it is absolute; then HOME, or /tmp when HOME is unset or empty. For example, with only
// HOME=/home/u set, the result is /home/u/.local/share/tksim.
std::string defaultPath() {
    const char* dir = std::getenv("TKSIM_DIR");
    if (dir != nullptr && *dir != '\0')
        return dir;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && *data == '/')
        return std::string(data) + "/tksim";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/.local/share/tksim";
}

// Creates each component in turn with mode 0700, and EEXIST counts as success. For example, "/a/b"
// runs mkdir on "/a" and then on "/a/b". Empty components from "//" or from a trailing slash are
// skipped, and a path without a leading slash stays relative.
bool makeDirs(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        partial += '/';
    }
    // The final stat is needed because mkdir also answers EEXIST when the last component is an
    // existing non-directory; only a real directory counts as success.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `content` to a private temporary file and links it under `name`;
// link() fails instead of replacing an existing entry.
bool publish(const std::string& dir, const std::string& name, const std::string& content,
             bool mayExist, std::string& error) {
    // The temporary name is dot-prefixed and combines the process id with 12 random hex digits,
    // since randomHex(6) gives two digits per byte.
    std::string tmp = dir + "/.tmp." + std::to_string(::getpid()) + "." + randomHex(6);
    // With O_EXCL the open fails instead of reusing an entry that already has this name, and mode
    // 0600 keeps the half-written file private.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write in " + dir + ": " + std::strerror(errno);
        return false;
    }
    // A short write counts as failure. The close result is folded in afterwards, so close runs
    // even after a failed write and both must succeed.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        error = "cannot write in " + dir;
        ::unlink(tmp.c_str());
        return false;
    }
    std::string target = dir + "/" + name;
    // link() makes the complete content appear under its final name in one step, and it refuses
    // with EEXIST when an entry of that name already exists.
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        // With mayExist an existing target counts as success. The temporary name has already been
        // removed on every path through this branch.
        if (err == EEXIST && mayExist)
            return true;
        error = err == EEXIST ? "occupied" : std::string("cannot link: ") + std::strerror(err);
        return false;
    }
    ::unlink(tmp.c_str());
    // After a successful link only the target name remains, so no temporary entry is left in the
    // directory.
    return true;
}

} // namespace

ReaderDirectory::ReaderDirectory() : m_path(defaultPath()) {
    // TKSIM_READERS counts only when parseNumber accepts it and the value lies in 1..16. For
    // example, "0x10" gives 16, while "0" or "17" keep the default count.
    const char* count = std::getenv("TKSIM_READERS");
    uint64_t value = 0;
    if (count != nullptr && parseNumber(count, value) && value >= 1 && value <= 16)
        m_count = static_cast<uint32_t>(value);
}

// Indices start at 0, so the names run "Virtual Reader 0", "Virtual Reader 1", and so on.
std::string ReaderDirectory::readerName(uint32_t index) {
    return "Virtual Reader " + std::to_string(index);
}

std::vector<std::string> ReaderDirectory::readerNames() const {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < m_count; ++i)
        names.push_back(readerName(i));
    return names;
}

// Names must match exactly, including case and spacing. A well-formed name whose index is at or
// beyond the configured count still yields -1.
int ReaderDirectory::readerIndex(const std::string& name) const {
    for (uint32_t i = 0; i < m_count; ++i)
        if (name == readerName(i))
            return static_cast<int>(i);
    return -1;
}

bool ReaderDirectory::ensureExists() const {
    return makeDirs(m_path);
}

std::string ReaderDirectory::slotFileName(uint32_t index) {
    return kSlotPrefix + std::to_string(index);
}

// The index is checked against the configured count before the directory is touched.
TK_RV ReaderDirectory::readSlot(uint32_t index, Slot& slot) const {
    if (index >= m_count)
        return TK_ERR_NO_READER;
    return readSlotEntry(m_path + "/" + slotFileName(index), slot);
}

TK_RV ReaderDirectory::readSlotEntry(const std::string& entryPath, Slot& slot) {
    // Anybody who can write the folder may have put a FIFO, a link to a device
    // or a huge file there: such an entry must neither block nor be read whole.
    RegularFile file;
    // The entry is opened only as a regular file of at most kMaxSlotBytes. Every other outcome
    // except Missing, including a failed read, is reported as damaged.
    RegularFile::Check check = file.open(entryPath, O_RDONLY, kMaxSlotBytes);
    if (check == RegularFile::Check::Missing)
        return TK_ERR_NO_TOKEN;
    std::string content;
    if (check != RegularFile::Check::Ok || !file.readAll(content))
        return TK_ERR_TOKEN_DAMAGED;
    // The content must be "nonce\npath\n", with a nonce of 1..64 bytes and a non-empty path;
    // anything after the second line break is ignored. For example, for "ab12\n/t/x.img\n", first
    // is 4 and second is 13, which gives nonce "ab12" and path "/t/x.img" (13-4-1 = 8 bytes).
    size_t first = content.find('\n');
    size_t second = first == std::string::npos ? first : content.find('\n', first + 1);
    if (second == std::string::npos || first == 0 || first > 64 || second == first + 1)
        return TK_ERR_TOKEN_DAMAGED;
    slot.nonce = content.substr(0, first);
    slot.tokenPath = content.substr(first + 1, second - first - 1);
    return TK_OK;
}

// The checks run in this order: reader index, line break, directory, publish. So a bad argument
// never creates the directory.
TK_RV ReaderDirectory::plug(uint32_t index, const std::string& tokenPath,
                            std::string& error) const {
    if (index >= m_count) {
        error = "no such reader";
        return TK_ERR_NO_READER;
    }
    // A line break in the path would split the path line of the slot format that readSlotEntry
    // parses.
    if (tokenPath.find('\n') != std::string::npos) {
        error = "token path must not contain a line break";
        return TK_ERR_INVALID_ARG;
    }
    if (!ensureExists()) {
        error = "cannot create " + m_path;
        return TK_ERR_GENERAL;
    }
    // The nonce is 16 random hex digits, well within the 64 bytes that readSlotEntry accepts.
    // Since mayExist is false, an occupied reader fails with the error "occupied".
    if (!publish(m_path, slotFileName(index), randomHex(8) + "\n" + tokenPath + "\n", false, error))
        return TK_ERR_GENERAL;
    return TK_OK;
}

TK_RV ReaderDirectory::unplug(uint32_t index, std::string& error) const {
    if (index >= m_count) {
        error = "no such reader";
        return TK_ERR_NO_READER;
    }
    std::string target = m_path + "/" + slotFileName(index);
    // Any unlink failure is reported as TK_ERR_NO_TOKEN; only the message tells a missing entry
    // apart from other errno values.
    if (::unlink(target.c_str()) != 0) {
        error = errno == ENOENT ? "reader is empty" : std::string(std::strerror(errno));
        return TK_ERR_NO_TOKEN;
    }
    return TK_OK;
}

// Publishes an empty entry and removes it at once. Its creation alone is the signal.
bool ReaderDirectory::dropControlEntry(const std::string& name, std::string& error) const {
    if (!ensureExists()) {
        error = "cannot create " + m_path;
        return false;
    }
    if (!publish(m_path, name, "", false, error))
        return false;
    // Waiters react to the creation alone; the entry itself is not needed.
    ::unlink((m_path + "/" + name).c_str());
    return true;
}

// The reader name is hex-encoded, so any byte, including '.' or '/', becomes file-name text; 100
// bytes give 200 digits. For example, reader "R" with event 1 becomes "ctl.1.52." followed by 12
// random digits. The random suffix keeps repeated posts from colliding on EEXIST.
bool ReaderDirectory::postEvent(const std::string& reader, uint32_t event,
                                std::string& error) const {
    if (reader.empty() || reader.size() > 100) {
        error = "reader name must have 1 to 100 bytes";
        return false;
    }
    std::string hex = toHex(reinterpret_cast<const uint8_t*>(reader.data()), reader.size());
    return dropControlEntry(std::string(kControlPrefix) + std::to_string(event) + "." + hex + "." +
                                randomHex(6),
                            error);
}

// The wake entry is "ctl.wake." followed by 12 random digits, which parseControlName checks before
// it looks at any number.
bool ReaderDirectory::postWake(std::string& error) const {
    return dropControlEntry(std::string(kControlPrefix) + kWakeTag + "." + randomHex(6), error);
}

// Only the upper bound of 16 is enforced here, and hex such as "slot.0x3" is accepted too. The
// caller must still compare the index with readerCount().
bool ReaderDirectory::parseSlotName(const std::string& name, uint32_t& index) {
    size_t prefix = std::strlen(kSlotPrefix);
    if (name.compare(0, prefix, kSlotPrefix) != 0)
        return false;
    uint64_t value = 0;
    if (!parseNumber(name.substr(prefix), value) || value >= 16)
        return false;
    index = static_cast<uint32_t>(value);
    return true;
}

// The wake prefix is tested first and yields event 0 with an empty reader. Otherwise the part
// before the first dot must be a number no larger than 0xFFFFFFFF, and the part between the two
// dots must be non-empty, even-length hex. The random suffix is not checked. For example,
// "ctl.5.4142.ab" gives event 5 and reader "AB".
bool ReaderDirectory::parseControlName(const std::string& name, uint32_t& event,
                                       std::string& reader) {
    size_t prefix = std::strlen(kControlPrefix);
    if (name.compare(0, prefix, kControlPrefix) != 0)
        return false;
    std::string rest = name.substr(prefix);
    if (rest.compare(0, std::strlen(kWakeTag) + 1, std::string(kWakeTag) + ".") == 0) {
        event = 0;
        reader.clear();
        return true;
    }
    size_t dot1 = rest.find('.');
    size_t dot2 = dot1 == std::string::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot2 == std::string::npos)
        return false;
    uint64_t code = 0;
    std::vector<uint8_t> bytes;
    if (!parseNumber(rest.substr(0, dot1), code) || code > 0xFFFFFFFFu ||
        !fromHex(rest.substr(dot1 + 1, dot2 - dot1 - 1), bytes) || bytes.empty())
        return false;
    event = static_cast<uint32_t>(code);
    reader.assign(bytes.begin(), bytes.end());
    return true;
}

} // namespace tksim
