// The readers' kept slots and open token images.
#include "ReaderCache.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace tksim {

namespace {
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
} // namespace

ReaderCache& ReaderCache::instance() {
    // Never destroyed: entries may still run while the process exits.
    static ReaderCache* cache = new ReaderCache();
    return *cache;
}

void ReaderCache::forgetAll() {
    for (auto& entry : m_readers)
        entry.second.slotKnown = false;
}

bool ReaderCache::watch(const ReaderDirectory& dir) {
    const pid_t pid = ::getpid();
    if (m_pid != pid) {
        // A forked child: the descriptor and the connections are the parent's.
        // The connections are left alone, never closed from here.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        static auto* inherited = new std::vector<std::shared_ptr<TokenImage>>();
        for (auto& entry : m_readers)
            if (entry.second.image)
                inherited->push_back(std::move(entry.second.image));
        m_readers.clear();
        m_pid = pid;
    }
    if (m_path != dir.path()) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_readers.clear();
        m_path = dir.path();
    }
    if (m_fd < 0) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            return false;
        if (::inotify_add_watch(m_fd, m_path.c_str(), kWatchMask) < 0) {
            ::close(m_fd);
            m_fd = -1;
            return false;
        }
        // What was read before the watch existed may be stale.
        forgetAll();
        return true;
    }
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool lost = false;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        forgetAll();
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW))
                lost = true;
        }
    }
    if (lost) {
        // The directory itself went away or was moved: watch the path afresh.
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

TK_RV ReaderCache::readSlot(const ReaderDirectory& dir, uint32_t index, Slot& slot) {
    if (index >= dir.readerCount() || !watch(dir))
        return dir.readSlot(index, slot);
    Reader& reader = m_readers[index];
    if (!reader.slotKnown) {
        reader.slotRv = dir.readSlot(index, reader.slot);
        reader.slotKnown = true;
    }
    if (reader.slotRv == TK_OK)
        slot = reader.slot;
    return reader.slotRv;
}

TK_RV ReaderCache::image(const ReaderDirectory& dir, uint32_t index, const Slot& slot,
                         std::shared_ptr<TokenImage>& out) {
    watch(dir);
    Reader& reader = m_readers[index];
    struct stat st {};
    const bool exists = ::stat(slot.tokenPath.c_str(), &st) == 0;
    if (exists && reader.image && reader.imagePath == slot.tokenPath &&
        reader.imageNonce == slot.nonce && reader.imageDev == st.st_dev &&
        reader.imageIno == st.st_ino) {
        out = reader.image;
        return TK_OK;
    }
    reader.image.reset();
    auto opened = std::make_shared<TokenImage>();
    const TK_RV rv = opened->open(slot.tokenPath);
    if (rv != TK_OK)
        return rv;
    if (exists) {
        // Kept only when the file opened is the one just looked at; otherwise the
        // next entry opens it again.
        reader.image = opened;
        reader.imagePath = slot.tokenPath;
        reader.imageNonce = slot.nonce;
        reader.imageDev = st.st_dev;
        reader.imageIno = st.st_ino;
    }
    out = std::move(opened);
    return TK_OK;
}

} // namespace tksim
