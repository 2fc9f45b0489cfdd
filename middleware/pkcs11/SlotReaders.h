// Readers of the PKCS #11 middleware: every slot of the module is a reader
// named by its slot description; a reader holds a token when the slot reports
// one and the token is initialised (a spare uninitialised slot is empty).
// Also the event source of TK_WaitForDevEvent.
#pragma once

#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tkp11 {

struct Reader {
    std::string name;
    CK_SLOT_ID slot = 0;
    bool present = false;
};

class SlotReaders {
public:
    static SlotReaders& instance();

    // The readers as the module lists them now; false when the module fails.
    bool scan(CK_FUNCTION_LIST* f, std::vector<Reader>& readers, CK_RV* rv = nullptr);
    // The slot of a reader name; false when no such reader.
    bool find(CK_FUNCTION_LIST* f, const std::string& name, Reader& reader, CK_RV* rv);

    // Takes the state every later event is measured against, once.
    void startWatch(CK_FUNCTION_LIST* f);
    // Blocks until a reader's token comes or goes; code 1 inserted, 2 removed.
    // Changes between two calls are queued and returned one per call; an event
    // whose name does not fit in `capacity` bytes stays queued (tooSmall).
    CK_RV wait(CK_FUNCTION_LIST* f, std::string& reader, uint32_t& code, size_t capacity,
               bool& tooSmall);

    // Readers whose token went since the last look (their connections die).
    std::vector<CK_SLOT_ID> takeRemovedSlots();

private:
    SlotReaders() = default;
    void compare(CK_FUNCTION_LIST* f);
    void moduleWaiter(CK_FUNCTION_LIST* f);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_watching = false;
    std::map<std::string, bool> m_known;
    std::deque<std::pair<uint32_t, std::string>> m_pending;
    std::vector<CK_SLOT_ID> m_removed;
    bool m_waiterStarted = false;
    bool m_moduleEvent = false;
};

} // namespace tkp11
