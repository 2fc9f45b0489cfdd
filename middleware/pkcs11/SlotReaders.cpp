// Readers and events of the PKCS #11 middleware.
#include "SlotReaders.h"

#include "P11Util.h"
#include "TkApi.h"

#include <chrono>
#include <set>

namespace tkp11 {

namespace {

// How often the slot list is read again while waiting. Modules without events
// (SoftHSM2, p11-kit's proxy) are seen through this poll only.
constexpr auto kPoll = std::chrono::milliseconds(200);

// More slots than any machine has: a count beyond it is a broken module, and
// a vector of that size is not made.
constexpr CK_ULONG kSlotsMax = 1024;

} // namespace

SlotReaders& SlotReaders::instance() {
    static SlotReaders* readers = new SlotReaders();
    return *readers;
}

bool SlotReaders::scan(CK_FUNCTION_LIST* f, std::vector<Reader>& readers, CK_RV* rvOut) {
    readers.clear();
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots;
    bool listed = false;
    for (int attempt = 0; rv == CKR_OK && attempt < 3; ++attempt) {
        if (count > kSlotsMax) {
            logLine("the module reports %lu slots; more than %lu are not read", count, kSlotsMax);
            rv = CKR_GENERAL_ERROR;
            break;
        }
        slots.resize(count);
        const CK_ULONG room = count;
        rv = f->C_GetSlotList(CK_FALSE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            rv = CKR_OK; // a slot appeared between the two calls
            continue;
        }
        if (rv == CKR_OK && count > room) {
            // Only `room` ids were written, whatever the module says.
            logLine("C_GetSlotList reported %lu slots in room for %lu", count, room);
            count = room;
        }
        slots.resize(count);
        listed = true;
        break;
    }
    if (rv == CKR_OK && !listed)
        rv = CKR_BUFFER_TOO_SMALL; // the list kept growing between the calls
    if (rvOut != nullptr)
        *rvOut = rv;
    if (rv != CKR_OK) {
        logLine("C_GetSlotList failed: %s", rvName(rv).c_str());
        return false;
    }
    std::set<std::string> used;
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info = {};
        if (f->C_GetSlotInfo(slot, &info) != CKR_OK)
            continue;
        Reader r;
        r.slot = slot;
        r.name = fieldText(info.slotDescription, sizeof info.slotDescription);
        if (r.name.empty())
            r.name = "Slot";
        // Two slots of one description (two readers of one model) stay apart.
        if (!used.insert(r.name).second) {
            r.name += " #" + std::to_string(slot);
            used.insert(r.name);
        }
        if (info.flags & CKF_TOKEN_PRESENT) {
            CK_TOKEN_INFO token = {};
            r.present = f->C_GetTokenInfo(slot, &token) == CKR_OK &&
                        (token.flags & CKF_TOKEN_INITIALIZED) != 0;
        }
        readers.push_back(r);
    }
    return true;
}

bool SlotReaders::find(CK_FUNCTION_LIST* f, const std::string& name, Reader& reader, CK_RV* rv) {
    std::vector<Reader> readers;
    if (!scan(f, readers, rv))
        return false;
    for (const Reader& r : readers) {
        if (r.name == name) {
            reader = r;
            return true;
        }
    }
    return false;
}

void SlotReaders::startWatch(CK_FUNCTION_LIST* f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_watching)
        return;
    std::vector<Reader> readers;
    if (!scan(f, readers))
        return;
    for (const Reader& r : readers)
        m_known[r.name] = r.present;
    m_watching = true;
}

// Called with the mutex held: queues what differs from the known state.
void SlotReaders::compare(CK_FUNCTION_LIST* f) {
    std::vector<Reader> readers;
    if (!scan(f, readers))
        return;
    std::set<std::string> seen;
    for (const Reader& r : readers) {
        seen.insert(r.name);
        auto it = m_known.find(r.name);
        const bool was = it != m_known.end() && it->second;
        if (r.present != was) {
            m_pending.emplace_back(r.present ? TK_EVENT_INSERTED : TK_EVENT_REMOVED, r.name);
            if (!r.present)
                m_removed.push_back(r.slot);
        }
        m_known[r.name] = r.present;
    }
    // A reader that left the slot list takes its token with it.
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (seen.count(it->first) == 0) {
            if (it->second)
                m_pending.emplace_back(TK_EVENT_REMOVED, it->first);
            it = m_known.erase(it);
        } else {
            ++it;
        }
    }
}

// The module's own slot events, on a thread of their own: a blocking
// C_WaitForSlotEvent only wakes the poll early. A module that answers at once
// with an error (no event support, or OpenSC without pcscd) is not asked again;
// one that hangs in the call leaves the poll to do the work.
void SlotReaders::moduleWaiter(CK_FUNCTION_LIST* f) {
    int quickFailures = 0;
    for (;;) {
        CK_SLOT_ID slot = 0;
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
        const auto took = std::chrono::steady_clock::now() - start;
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED)
            return; // released by C_Finalize
        if (rv == CKR_OK) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_moduleEvent = true;
            m_changed.notify_all();
            if (took < std::chrono::milliseconds(5) && ++quickFailures > 100) {
                logLine("C_WaitForSlotEvent keeps answering at once; polling the slot list");
                return;
            }
            if (took >= std::chrono::milliseconds(5))
                quickFailures = 0;
            continue;
        }
        if (rv == CKR_FUNCTION_NOT_SUPPORTED || took < std::chrono::milliseconds(50)) {
            if (rv != CKR_FUNCTION_NOT_SUPPORTED)
                logLine("C_WaitForSlotEvent failed at once (%s); polling the slot list",
                        rvName(rv).c_str());
            return;
        }
        logLine("C_WaitForSlotEvent failed: %s", rvName(rv).c_str());
        std::this_thread::sleep_for(kPoll);
    }
}

CK_RV SlotReaders::wait(CK_FUNCTION_LIST* f, std::string& reader, uint32_t& code, size_t capacity,
                        bool& tooSmall) {
    tooSmall = false;
    startWatch(f);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_watching)
        return CKR_GENERAL_ERROR;
    if (!m_waiterStarted && f->C_WaitForSlotEvent != nullptr) {
        m_waiterStarted = true;
        std::thread([this, f] { moduleWaiter(f); }).detach();
    }
    for (;;) {
        if (m_pending.empty())
            compare(f);
        if (!m_pending.empty()) {
            code = m_pending.front().first;
            reader = m_pending.front().second;
            if (reader.size() + 1 > capacity)
                tooSmall = true;
            else
                m_pending.pop_front();
            return CKR_OK;
        }
        m_changed.wait_for(lock, kPoll, [this] { return m_moduleEvent; });
        m_moduleEvent = false;
    }
}

std::vector<CK_SLOT_ID> SlotReaders::takeRemovedSlots() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CK_SLOT_ID> out;
    out.swap(m_removed);
    return out;
}

} // namespace tkp11
