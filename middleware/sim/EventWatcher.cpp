// inotify watch on the reader directory. Waiting never holds the state lock,
// so the other entries stay usable while one thread blocks here.
#include "EventWatcher.h"

#include "ReaderDirectory.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tksim {

namespace {
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// While the directory cannot be watched (it vanished and cannot be made),
// try again at this pace instead of spinning.
constexpr int kRetryMs = 500;

// An entry under a slot's name that plug() did not write (a link to a FIFO or
// a device, a folder, an oversized file) is no insertion. An entry already
// gone is still reported, so that its removal pairs with it.
bool mayBeSlot(const std::string& path) {
    Slot slot;
    return ReaderDirectory::readSlotEntry(path, slot) != TK_ERR_TOKEN_DAMAGED;
}
} // namespace

EventWatcher& EventWatcher::instance() {
    // Never destroyed: a waiting thread may still use it while the process exits.
    static EventWatcher* watcher = new EventWatcher();
    return *watcher;
}

void EventWatcher::ensureWatching() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    ensureWatchingLocked();
}

void EventWatcher::ensureWatchingLocked() {
    ReaderDirectory dir;
    pid_t pid = ::getpid();
    if (m_fd >= 0 && m_pid == pid && m_path == dir.path())
        return;
    if (m_fd >= 0) {
        if (m_pid == pid)
            m_retired.push_back(m_fd); // a waiter may be polling it right now
        else
            ::close(m_fd); // the parent's descriptor, inherited over fork
    }
    m_queue.clear();
    m_pid = pid;
    m_path = dir.path();
    m_readerCount = dir.readerCount();
    m_wd = -1;
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0)
        rewatchLocked();
}

void EventWatcher::rewatchLocked() {
    if (m_fd < 0 || m_wd >= 0)
        return;
    ReaderDirectory dir;
    if (dir.path() != m_path)
        return;
    dir.ensureExists();
    m_wd = ::inotify_add_watch(m_fd, m_path.c_str(), kWatchMask);
}

void EventWatcher::drainLocked() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (char* p = buffer; p < buffer + n;) {
            const inotify_event* ev = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->wd != m_wd)
                continue;
            if (ev->mask & IN_MOVE_SELF) {
                // The directory was renamed away: watch the path again instead.
                ::inotify_rm_watch(m_fd, m_wd);
                m_wd = -1;
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                m_wd = -1;
                continue;
            }
            if (ev->len == 0)
                continue;
            std::string name(ev->name);
            uint32_t index = 0;
            uint32_t code = 0;
            std::string reader;
            if (ReaderDirectory::parseSlotName(name, index)) {
                if (index >= m_readerCount)
                    continue;
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if (!mayBeSlot(m_path + "/" + name))
                        continue;
                    m_queue.push_back({TK_EVENT_INSERTED, ReaderDirectory::readerName(index)});
                } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
                    m_queue.push_back({TK_EVENT_REMOVED, ReaderDirectory::readerName(index)});
            } else if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) &&
                       ReaderDirectory::parseControlName(name, code, reader)) {
                m_queue.push_back({code, reader});
            }
        }
    }
}

TK_RV EventWatcher::wait(char* readerName, uint32_t* size, uint32_t* event) {
    std::lock_guard<std::mutex> waitLock(m_waitMutex);
    for (;;) {
        int fd = -1;
        bool watching = false;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            for (int old : m_retired)
                ::close(old);
            m_retired.clear();
            ensureWatchingLocked();
            if (m_fd >= 0) {
                drainLocked();
                rewatchLocked();
            }
            if (!m_queue.empty()) {
                const Event& next = m_queue.front();
                uint32_t need = static_cast<uint32_t>(next.reader.size() + 1);
                if (*size < need) {
                    *size = need;
                    return TK_ERR_BUFFER_TOO_SMALL;
                }
                std::memcpy(readerName, next.reader.c_str(), need);
                *size = need;
                *event = next.code;
                m_queue.pop_front();
                return TK_OK;
            }
            fd = m_fd;
            watching = m_wd >= 0;
        }
        if (fd < 0) {
            ::poll(nullptr, 0, kRetryMs);
            continue;
        }
        pollfd pfd{fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, watching ? -1 : kRetryMs);
        if (rc < 0 && errno != EINTR)
            ::poll(nullptr, 0, kRetryMs);
    }
}

} // namespace tksim
