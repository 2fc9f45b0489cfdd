// A PKCS #11 module for the tests: it forwards to another module (SoftHSM2 by
// default) and adds what that module lacks, so the middleware can be tested
// on its own terms:
//   - removable slots: slot i shows the underlying token whose label the file
//     <dir>/slot.<i> holds, and is empty while that file is missing;
//   - slot events for C_WaitForSlotEvent when a slot's file comes or goes;
//   - a user PIN that locks after three wrong attempts (until the process ends);
//   - fault switches, files in <dir>: fault.init (C_Initialize fails),
//     fault.wait_hang (C_WaitForSlotEvent blocks until C_Finalize),
//     fault.wait_error (it fails at once), fault.removed_on_value (reading a
//     CKA_VALUE answers CKR_DEVICE_REMOVED), fault.label (the token label is
//     the file's raw bytes), fault.sizes (memory sizes: the file's four
//     numbers, total public, free public, total private, free private; "-"
//     for unavailable).
// Tokens another process creates appear after the underlying module is
// initialised again, which happens when a shown label is not found; sessions
// opened before that end.
// Environment: KXP11_TEST_DIR (the folder), KXP11_TEST_SLOTS (1..16, default
// 4), KXP11_TEST_TARGET (the module forwarded to).
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One session handle given out by this module. It keeps the slot index, that slot's plug count and
// the module epoch from when it was opened, so mapSession can tell a replugged slot or a restarted
// underlying module from a live session. target is the handle inside the underlying module.
struct Session {
    CK_SLOT_ID slot;
    unsigned long plug;
    unsigned long epoch;
    CK_SESSION_HANDLE target;
};

// One removable slot. label is what the slot file currently names. plug goes up on every change of
// label, removal included. target is the underlying slot id and means something only while found
// is true, that is, after locate matched the label to an initialised underlying token.
struct Slot {
    std::string label; // shown token, empty when hidden
    unsigned long plug = 0;
    CK_SLOT_ID target = 0;
    bool found = false;
};

// All module state, guarded by mutex. changed is notified by rescan and C_Finalize to wake
// C_WaitForSlotEvent. epoch grows each time the underlying module is initialised again. next
// starts at 100 and is incremented before use, so the first handle is 101. Nothing clears
// wrongPins, so the counts outlive replugs and C_Finalize.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    void* library = nullptr;
    CK_FUNCTION_LIST* target = nullptr;
    bool initialised = false;
    unsigned long epoch = 0;
    std::string dir;
    std::vector<Slot> slots;
    std::deque<CK_SLOT_ID> events;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE next = 100;
    std::map<std::string, int> wrongPins; // by token label
};

// Allocated once and never deleted, so the state lasts until the process ends.
State& state() {
    static State* s = new State();
    return *s;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Most switches count only by the file's presence; fault.sizes and fault.label are also read for
// their content by C_GetTokenInfo.
bool fault(const char* name) {
    return exists(state().dir + "/fault." + name);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PKCS #11 token label is a fixed 32-byte field. Trailing spaces and NULs are stripped and inner
// spaces kept, so "Uri Token" followed by 23 spaces gives "Uri Token".
std::string trimmedLabel(const unsigned char* field) {
    size_t n = 32;
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0))
        --n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// With the mutex held: finds the underlying slot of every shown label.
bool locate(State& s) {
    // Two-call pattern: the first call asks only for the count, the second fills the list. Only
    // underlying slots that hold a token are asked for.
    CK_ULONG count = 0;
    if (s.target->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        return false;
    std::vector<CK_SLOT_ID> list(count);
    if (s.target->C_GetSlotList(CK_TRUE, list.data(), &count) != CKR_OK)
        return false;
    list.resize(count);
    // all becomes false if any non-empty slot names a label that no initialised underlying token
    // carries. Empty slots never count against it. If two tokens share a label, the later one in
    // the list wins.
    bool all = true;
    for (Slot& slot : s.slots) {
        slot.found = false;
        if (slot.label.empty())
            continue;
        for (CK_SLOT_ID t : list) {
            CK_TOKEN_INFO info;
            if (s.target->C_GetTokenInfo(t, &info) == CKR_OK &&
                (info.flags & CKF_TOKEN_INITIALIZED) && trimmedLabel(info.label) == slot.label) {
                slot.target = t;
                slot.found = true;
            }
        }
        all = all && slot.found;
    }
    return all;
}

// With the mutex held: reads the slot files, queues events for changes.
void rescan(State& s) {
    // Read on every look, so that a test may move to another folder.
    const char* dir = std::getenv("KXP11_TEST_DIR");
    // Re-read on every rescan. When the variable is unset the paths start at "/slot.", and a file
    // that cannot be read gives an empty label, so the slot shows as empty.
    s.dir = dir != nullptr ? dir : "";
    bool changed = false;
    for (size_t i = 0; i < s.slots.size(); ++i) {
        // Only the text before the first newline counts, so the "label\n" that the bench writes
        // gives "label". A missing file and an empty one both mean an empty slot.
        std::string label = readFile(s.dir + "/slot." + std::to_string(i));
        label = label.substr(0, label.find('\n'));
        if (label != s.slots[i].label) {
            s.slots[i].label = label;
            // The bump also happens on removal. A session opened before it then gets
            // CKR_DEVICE_REMOVED, even if the same label comes back later.
            ++s.slots[i].plug;
            // The event carries the slot index. A change that is undone before the next rescan
            // produces no event.
            s.events.push_back(i);
            changed = true;
        }
    }
    if (!changed)
        return;
    // The underlying module is finalised and initialised again so that it can see tokens it has
    // not seen yet. Its earlier session handles are then gone, which is why the epoch moves on and
    // the session map is emptied. The second locate's result is ignored, so a label that is still
    // unknown leaves its slot not present.
    if (!locate(s)) {
        // Tokens made by another process since the last initialisation.
        s.target->C_Finalize(nullptr);
        CK_C_INITIALIZE_ARGS args = {};
        args.flags = CKF_OS_LOCKING_OK;
        s.target->C_Initialize(&args);
        ++s.epoch;
        s.sessions.clear();
        locate(s);
    }
    s.changed.notify_all();
}

// The bounds check comes first, so any out-of-range id simply counts as not present.
bool present(const State& s, CK_SLOT_ID id) {
    return id < s.slots.size() && !s.slots[id].label.empty() && s.slots[id].found;
}

// Turns a module handle into the underlying one. An unknown handle or one from an older epoch
// gives CKR_SESSION_HANDLE_INVALID. A changed plug count or an emptied slot gives
// CKR_DEVICE_REMOVED. For example, opened at plug 1, unplugged (2) and plugged back (3): the
// handle stays removed.
CK_RV mapSession(State& s, CK_SESSION_HANDLE h, CK_SESSION_HANDLE& target, CK_SLOT_ID* slot) {
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = s.sessions.find(h);
    if (it == s.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    rescan(s);
    if (it->second.epoch != s.epoch)
        return CKR_SESSION_HANDLE_INVALID;
    if (it->second.plug != s.slots[it->second.slot].plug || !present(s, it->second.slot))
        return CKR_DEVICE_REMOVED;
    target = it->second.target;
    if (slot != nullptr)
        *slot = it->second.slot;
    return CKR_OK;
}

// Every entry that only takes a session handle first is forwarded by this.
template <auto Member> struct Forward;
// Matches any CK_FUNCTION_LIST member whose first parameter is a session handle; A... is deduced
// from the remaining parameters.
template <typename... A, CK_RV (*CK_FUNCTION_LIST::*Member)(CK_SESSION_HANDLE, A...)>
struct Forward<Member> {
    static CK_RV call(CK_SESSION_HANDLE h, A... a) {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        CK_SESSION_HANDLE t = 0;
        const CK_RV rv = mapSession(s, h, t, nullptr);
        if (rv != CKR_OK)
            return rv;
        // The function pointer is read while the mutex is held. The mutex is then released, so
        // other entries, including C_WaitForSlotEvent's rescans, can run during the forwarded
        // call.
        auto fn = s.target->*Member;
        lock.unlock();
        return fn(t, a...);
    }
};

// The folder and the init fault are checked before anything is loaded or initialised, so an unset
// KXP11_TEST_DIR or fault.init fails without touching the underlying module. The caller's
// arguments are passed through to it unchanged.
CK_RV C_Initialize(CK_VOID_PTR args) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initialised)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    const char* dir = std::getenv("KXP11_TEST_DIR");
    s.dir = dir != nullptr ? dir : "";
    if (s.dir.empty() || fault("init"))
        return CKR_DEVICE_ERROR;
    const char* count = std::getenv("KXP11_TEST_SLOTS");
    // atoi gives 0 for text that is not a number, and the clamp makes that 1. "40" becomes 16, and
    // an unset variable gives 4.
    const int n = count != nullptr ? std::clamp(std::atoi(count), 1, 16) : 4;
    const char* target = std::getenv("KXP11_TEST_TARGET");
    // The underlying library is opened only on the first successful path. After C_Finalize, a
    // later C_Initialize reuses the library and function list it already holds.
    if (s.library == nullptr) {
        s.library = dlopen(target != nullptr ? target : "/usr/lib/softhsm/libsofthsm2.so",
                           RTLD_NOW | RTLD_LOCAL);
        if (s.library == nullptr)
            return CKR_GENERAL_ERROR;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(s.library, "C_GetFunctionList"));
        if (get == nullptr || get(&s.target) != CKR_OK)
            return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = s.target->C_Initialize(args);
    if (rv != CKR_OK)
        return rv;
    // Labels start empty and plug counts at 0, so the rescan below sees every filled slot as a
    // change and runs locate. The events that this queues are then discarded.
    s.slots.assign(static_cast<size_t>(n), Slot());
    s.events.clear();
    s.sessions.clear();
    s.initialised = true;
    rescan(s);
    s.events.clear(); // what is shown at start is no event
    return CKR_OK;
}

// Clearing initialised and notifying makes a blocked C_WaitForSlotEvent, hanging or polling,
// return CKR_CRYPTOKI_NOT_INITIALIZED. Sessions stay in the map until the next C_Initialize clears
// it, and the library stays loaded.
CK_RV C_Finalize(CK_VOID_PTR reserved) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    s.initialised = false;
    s.changed.notify_all();
    return s.target->C_Finalize(reserved);
}

// Needs no initialisation. The text fields are fixed-length and space-padded without a terminator,
// and the copy lengths 15 and 29 are the lengths of the literals.
CK_RV C_GetInfo(CK_INFO_PTR info) {
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, ' ', sizeof *info);
    info->cryptokiVersion = {2, 40};
    std::memcpy(info->manufacturerID, "KxManager tests", 15);
    info->flags = 0;
    std::memcpy(info->libraryDescription, "Removable slots over SoftHSM2", 29);
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

// Slot ids are the indices 0 to n-1. With tokenPresent false every slot is listed. With true, only
// slots whose label is set and was located are listed.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    rescan(s);
    std::vector<CK_SLOT_ID> ids;
    for (CK_SLOT_ID i = 0; i < s.slots.size(); ++i)
        if (!tokenPresent || present(s, i))
            ids.push_back(i);
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    // The standard size query: a short buffer gets the needed count and CKR_BUFFER_TOO_SMALL, and
    // nothing is copied.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

// The description "Test Reader i" is the reader name that SoftHsmBench::readers returns for index
// i. CKF_TOKEN_PRESENT is set only while the slot is present.
CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (id >= s.slots.size())
        return CKR_SLOT_ID_INVALID;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    rescan(s);
    std::memset(info, ' ', sizeof *info);
    const std::string name = "Test Reader " + std::to_string(id);
    std::memcpy(info->slotDescription, name.data(), name.size());
    std::memcpy(info->manufacturerID, "KxManager tests", 15);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (present(s, id) ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

// The underlying token's info is returned with its PIN flags replaced by this module's own count.
// One wrong PIN gives COUNT_LOW, two give COUNT_LOW with FINAL_TRY, and three or more give LOCKED.
CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (id >= s.slots.size())
        return CKR_SLOT_ID_INVALID;
    rescan(s);
    if (!present(s, id))
        return CKR_TOKEN_NOT_PRESENT;
    const CK_RV rv = s.target->C_GetTokenInfo(s.slots[id].target, info);
    if (rv != CKR_OK)
        return rv;
    // operator[] adds a zero entry for a label that has never been counted.
    const int wrong = s.wrongPins[s.slots[id].label];
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (wrong >= 3)
        info->flags |= CKF_USER_PIN_LOCKED;
    else if (wrong == 2)
        info->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    else if (wrong == 1)
        info->flags |= CKF_USER_PIN_COUNT_LOW;
    // fault.sizes holds four whitespace-separated words. Each "-", or a word missing at the end,
    // becomes CK_UNAVAILABLE_INFORMATION; for example "1000 - 2000" leaves free private memory
    // unavailable.
    if (fault("sizes")) {
        std::istringstream in(readFile(s.dir + "/fault.sizes"));
        CK_ULONG* sizes[] = {&info->ulTotalPublicMemory, &info->ulFreePublicMemory,
                             &info->ulTotalPrivateMemory, &info->ulFreePrivateMemory};
        for (CK_ULONG* size : sizes) {
            std::string word;
            in >> word;
            *size = word == "-" || word.empty() ? CK_UNAVAILABLE_INFORMATION : std::stoul(word);
        }
    }
    // At most 32 raw bytes are copied and the rest of the field is padded with spaces. locate
    // still matches on the underlying label, so the shown slot does not change.
    if (fault("label")) {
        const std::string bytes = readFile(s.dir + "/fault.label");
        std::memset(info->label, ' ', sizeof info->label);
        std::memcpy(info->label, bytes.data(), std::min(bytes.size(), sizeof info->label));
    }
    return CKR_OK;
}

// There is no rescan and no separate range check here. An out-of-range id fails present and gives
// CKR_TOKEN_NOT_PRESENT, and the forwarded call runs with the mutex held.
CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!present(s, id))
        return CKR_TOKEN_NOT_PRESENT;
    return s.target->C_GetMechanismList(s.slots[id].target, list, count);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!present(s, id))
        return CKR_TOKEN_NOT_PRESENT;
    return s.target->C_GetMechanismInfo(s.slots[id].target, type, info);
}

CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED; // tokens are made with softhsm2-util
}

// The slot files are read again before the presence check. The new session records the slot's
// current plug count and the current epoch. Handles are never reused, because next only grows.
CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR session) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (id >= s.slots.size())
        return CKR_SLOT_ID_INVALID;
    if (session == nullptr)
        return CKR_ARGUMENTS_BAD;
    rescan(s);
    if (!present(s, id))
        return CKR_TOKEN_NOT_PRESENT;
    CK_SESSION_HANDLE t = 0;
    const CK_RV rv = s.target->C_OpenSession(s.slots[id].target, flags, app, notify, &t);
    if (rv != CKR_OK)
        return rv;
    *session = ++s.next;
    s.sessions[*session] = Session{id, s.slots[id].plug, s.epoch, t};
    return CKR_OK;
}

// The handle is forgotten even when mapping fails, so a removed or stale session is dropped while
// its error code is returned. The underlying session is closed only when mapping succeeded.
CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CK_SESSION_HANDLE t = 0;
    const CK_RV rv = mapSession(s, h, t, nullptr);
    s.sessions.erase(h);
    return rv == CKR_OK ? s.target->C_CloseSession(t) : rv;
}

// Only sessions from the current epoch are closed in the underlying module, because older
// underlying handles went away at reinitialisation. An unknown slot id still returns CKR_OK.
CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
        if (it->second.slot == id) {
            if (it->second.epoch == s.epoch)
                s.target->C_CloseSession(it->second.target);
            it = s.sessions.erase(it);
        } else {
            ++it;
        }
    }
    return CKR_OK;
}

// The underlying slot id is replaced by this module's slot index, so callers see the same ids as
// in C_GetSlotList.
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CK_SESSION_HANDLE t = 0;
    CK_SLOT_ID slot = 0;
    CK_RV rv = mapSession(s, h, t, &slot);
    if (rv != CKR_OK)
        return rv;
    rv = s.target->C_GetSessionInfo(t, info);
    if (rv == CKR_OK)
        info->slotID = slot;
    return rv;
}

// Wrong PINs count per token; the third locks it.
CK_RV countPin(State& s, CK_SLOT_ID slot, CK_RV rv) {
    // A success resets the count. Each CKR_PIN_INCORRECT adds one, and the third turns the result
    // into CKR_PIN_LOCKED: 0 to 1 and 1 to 2 return incorrect, 2 to 3 returns locked. Other errors
    // leave the count unchanged.
    int& wrong = s.wrongPins[s.slots[slot].label];
    if (rv == CKR_OK)
        wrong = 0;
    else if (rv == CKR_PIN_INCORRECT && ++wrong >= 3)
        return CKR_PIN_LOCKED;
    return rv;
}

// Only CKU_USER logins are checked and counted; other user types pass straight through. Once the
// count reaches three, even the right PIN is refused before it reaches the underlying module.
CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CK_SESSION_HANDLE t = 0;
    CK_SLOT_ID slot = 0;
    const CK_RV rv = mapSession(s, h, t, &slot);
    if (rv != CKR_OK)
        return rv;
    if (user == CKU_USER && s.wrongPins[s.slots[slot].label] >= 3)
        return CKR_PIN_LOCKED;
    const CK_RV result = s.target->C_Login(t, user, pin, length);
    return user == CKU_USER ? countPin(s, slot, result) : result;
}

// The lock check and the counting apply to every PIN change, whatever user the session is logged
// in as.
CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
               CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CK_SESSION_HANDLE t = 0;
    CK_SLOT_ID slot = 0;
    const CK_RV rv = mapSession(s, h, t, &slot);
    if (rv != CKR_OK)
        return rv;
    if (s.wrongPins[s.slots[slot].label] >= 3)
        return CKR_PIN_LOCKED;
    return countPin(s, slot, s.target->C_SetPIN(t, oldPin, oldLength, newPin, newLength));
}

// The fault check takes the mutex in its own scope and releases it before Forward takes it again.
// It runs before the session is mapped, so any template containing CKA_VALUE gets
// CKR_DEVICE_REMOVED, even with a bad handle.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (fault("removed_on_value"))
            for (CK_ULONG i = 0; i < count; ++i)
                if (attributes[i].type == CKA_VALUE)
                    return CKR_DEVICE_REMOVED;
    }
    return Forward<&CK_FUNCTION_LIST::C_GetAttributeValue>::call(h, object, attributes, count);
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (fault("wait_error"))
        return CKR_DEVICE_ERROR;
    if (fault("wait_hang")) {
        s.changed.wait(lock, [&] { return !s.initialised; });
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    for (;;) {
        if (!s.initialised)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        rescan(s);
        if (!s.events.empty()) {
            *slot = s.events.front();
            s.events.pop_front();
            return CKR_OK;
        }
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        // wait_for releases the mutex while it waits. It wakes after 50 ms or on a notify from
        // another thread's rescan or from C_Finalize, then loops to rescan.
        s.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

CK_RV notSupported() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Entries that need handling of their own are assigned by name. Session-first entries go through
// Forward. Fields not assigned here stay null from the value-initialisation.
CK_FUNCTION_LIST makeList() {
    CK_FUNCTION_LIST l = {};
    l.version = {2, 40};
    l.C_Initialize = C_Initialize;
    l.C_Finalize = C_Finalize;
    l.C_GetInfo = C_GetInfo;
    l.C_GetSlotList = C_GetSlotList;
    l.C_GetSlotInfo = C_GetSlotInfo;
    l.C_GetTokenInfo = C_GetTokenInfo;
    l.C_GetMechanismList = C_GetMechanismList;
    l.C_GetMechanismInfo = C_GetMechanismInfo;
    l.C_InitToken = C_InitToken;
    l.C_OpenSession = C_OpenSession;
    l.C_CloseSession = C_CloseSession;
    l.C_CloseAllSessions = C_CloseAllSessions;
    l.C_GetSessionInfo = C_GetSessionInfo;
    l.C_Login = C_Login;
    l.C_SetPIN = C_SetPIN;
    l.C_GetAttributeValue = C_GetAttributeValue;
    l.C_WaitForSlotEvent = C_WaitForSlotEvent;
// Each use builds the Forward specialisation for that member and stores its call.
#define FORWARD(name) l.name = Forward<&CK_FUNCTION_LIST::name>::call;
    FORWARD(C_InitPIN)
    FORWARD(C_GetOperationState)
    FORWARD(C_SetOperationState)
    FORWARD(C_Logout)
    FORWARD(C_CreateObject)
    FORWARD(C_CopyObject)
    FORWARD(C_DestroyObject)
    FORWARD(C_GetObjectSize)
    FORWARD(C_SetAttributeValue)
    FORWARD(C_FindObjectsInit)
    FORWARD(C_FindObjects)
    FORWARD(C_FindObjectsFinal)
    FORWARD(C_EncryptInit)
    FORWARD(C_Encrypt)
    FORWARD(C_EncryptUpdate)
    FORWARD(C_EncryptFinal)
    FORWARD(C_DecryptInit)
    FORWARD(C_Decrypt)
    FORWARD(C_DecryptUpdate)
    FORWARD(C_DecryptFinal)
    FORWARD(C_DigestInit)
    FORWARD(C_Digest)
    FORWARD(C_DigestUpdate)
    FORWARD(C_DigestKey)
    FORWARD(C_DigestFinal)
    FORWARD(C_SignInit)
    FORWARD(C_Sign)
    FORWARD(C_SignUpdate)
    FORWARD(C_SignFinal)
    FORWARD(C_SignRecoverInit)
    FORWARD(C_SignRecover)
    FORWARD(C_VerifyInit)
    FORWARD(C_Verify)
    FORWARD(C_VerifyUpdate)
    FORWARD(C_VerifyFinal)
    FORWARD(C_VerifyRecoverInit)
    FORWARD(C_VerifyRecover)
    FORWARD(C_DigestEncryptUpdate)
    FORWARD(C_DecryptDigestUpdate)
    FORWARD(C_SignEncryptUpdate)
    FORWARD(C_DecryptVerifyUpdate)
    FORWARD(C_GenerateKey)
    FORWARD(C_GenerateKeyPair)
    FORWARD(C_WrapKey)
    FORWARD(C_UnwrapKey)
    FORWARD(C_DeriveKey)
    FORWARD(C_SeedRandom)
    FORWARD(C_GenerateRandom)
#undef FORWARD
    l.C_GetFunctionStatus = [](CK_SESSION_HANDLE) { return notSupported(); };
    // Lambdas without captures convert to the plain function pointers that the list holds.
    l.C_CancelFunction = [](CK_SESSION_HANDLE) { return notSupported(); };
    return l;
}

} // namespace

// The exported entry point. The static list is built on the first call, and every caller gets the
// same list.
extern "C" __attribute__((visibility("default"))) CK_RV
C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static CK_FUNCTION_LIST functions = makeList();
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    *list = &functions;
    return CKR_OK;
}
