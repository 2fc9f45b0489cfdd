// The process's watch on the reader directory. It is set up on the first use
// of any entry so that insertions and removals between two waits are queued
// and reported one per wait, in order.
#ifndef TKSIM_EVENTWATCHER_H
#define TKSIM_EVENTWATCHER_H

#include "TkApi.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tksim {

class EventWatcher {
public:
    static EventWatcher& instance();

    // Watches the current reader directory (re-read from the environment);
    // starts afresh in a forked child or when the directory setting changed.
    void ensureWatching();

    // Blocks until an event is queued and hands it out. When the name does not
    // fit, answers TK_ERR_BUFFER_TOO_SMALL with the need and keeps the event.
    TK_RV wait(char* readerName, uint32_t* size, uint32_t* event);

private:
    struct Event {
        uint32_t code;
        std::string reader;
    };

    EventWatcher() = default;
    void ensureWatchingLocked();
    void rewatchLocked();
    void drainLocked();

    std::mutex m_stateMutex; // fd, watch, queue
    std::mutex m_waitMutex;  // one waiter reads the queue at a time
    int m_fd = -1;
    int m_wd = -1;
    pid_t m_pid = 0;
    std::string m_path;
    uint32_t m_readerCount = 0;
    std::deque<Event> m_queue;
    std::vector<int> m_retired; // descriptors replaced while a waiter may poll them
};

} // namespace tksim

#endif
