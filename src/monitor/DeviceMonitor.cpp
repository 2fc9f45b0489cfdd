// The device monitor: enumeration, insertion and removal handling, the current
// token, and the thread that waits for the middleware's events.
#include "monitor/DeviceMonitor.h"

#include "cert/StoreRegistration.h"

#include "monitor/CertificatePass.h"
#include "monitor/InsertActions.h"
#include "monitor/MonitorLog.h"
#include "monitor/WaitPacer.h"
#include "platform/MessageBus.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/HexText.h"
#include "token/MiddlewareText.h"
#include "token/NameList.h"
#include "token/TokenApi.h"
#include "token/TokenLibrary.h"
#include "token/TokenLog.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace kx {

namespace {

// Each buffer below is declared one byte longer than the size the middleware is told, so a name
// that comes back without its NUL still ends inside the array.
constexpr uint32_t kNameBuffer = TK_TEXT_BUFFER; // reader names, labels
constexpr uint32_t kApplicationBuffer = 1024;    // application name list
constexpr size_t kSerialBuffer = 32;             // hardware serial
// How long takeMonitorMutex waits for the monitor mutex. The outcome of the attempt is not
// checked: the returned lock owns the mutex only if it was taken within these 5 seconds, and the
// caller goes on either way.
constexpr auto kMonitorWait = std::chrono::milliseconds(5000);

// These three statuses still let buildRecord list the token. Only TK_OK keeps the label text; the
// others leave the record's label empty.
bool labelAccepted(TK_RV status) {
    return status == TK_OK || status == TK_ERR_LABEL_UNREADABLE_1 ||
           status == TK_ERR_LABEL_UNREADABLE_2 || status == TK_ERR_LABEL_UNREADABLE_3;
}

} // namespace

// Registered on the first call only; the function-local static makes every later call, from any
// thread, return the same id.
int DeviceEventMessage() {
    static const int id = MessageBus::RegisterMessage(kDeviceEventMessageName);
    return id;
}

// Posts the event code as the message's first parameter with 0 as the second. When no main window
// is attached the event is dropped.
DeviceMonitor::EventSink DeviceMonitor::DefaultEventSink() {
    return [](QObject* target, uint32_t code) {
        if (target)
            MessageBus::Post(target, DeviceEventMessage(), code, 0);
    };
}

// The other two constructors reduce to this one. The TokenLibrary form asks the library for its
// table each time the function is called.
DeviceMonitor::DeviceMonitor(std::function<FunctionTable&()> table, EventSink sink)
    : m_table(std::move(table)), m_sink(std::move(sink)) {}

// The table is captured by reference, so it must outlive the monitor.
DeviceMonitor::DeviceMonitor(FunctionTable& table, EventSink sink)
    : DeviceMonitor([&table]() -> FunctionTable& { return table; }, std::move(sink)) {}

DeviceMonitor::DeviceMonitor(TokenLibrary& library, EventSink sink)
    : DeviceMonitor([&library]() -> FunctionTable& { return library.Table(); }, std::move(sink)) {}

// threadMain checks the stop flag only around each TK_WaitForDevEvent call, so this join lasts
// until the pending wait returns. JoinMonitorThread can wake it first.
DeviceMonitor::~DeviceMonitor() {
    RequestStop();
    if (m_thread.joinable())
        m_thread.join();
}

// Recursive because an insertion on the monitor thread already holds the mutex when
// ReconcileInsertion leads to Resynchronise and RefreshDevices, which take it again.
std::unique_lock<std::recursive_timed_mutex> DeviceMonitor::takeMonitorMutex() {
    std::unique_lock<std::recursive_timed_mutex> lock(m_monitorMutex, std::defer_lock);
    // A system_clock deadline makes libstdc++ wait with pthread_mutex_timedlock; the
    // steady-clock form uses pthread_mutex_clocklock, which the thread sanitizer does
    // not see, so it reports every release as an unlock of an unlocked mutex.
    (void)lock.try_lock_until(std::chrono::system_clock::now() + kMonitorWait);
    return lock;
}

bool DeviceMonitor::Initialise() {
    {
        // cspName reads the provider name under the list mutex, so it is written under the same
        // lock.
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_cspName = LoadText(textid::ProviderName);
    }
    return RefreshDevices() != 0;
}

bool DeviceMonitor::EnsureReady() {
    bool expected = false;
    // Only the caller that finds the flag false runs Initialise. A failure sets the flag back, so
    // the next call tries again. Callers arriving while Initialise runs already see true.
    if (monitorReady.compare_exchange_strong(expected, true) && !Initialise())
        monitorReady = false;
    return monitorReady;
}

bool DeviceMonitor::StartMonitorThread() {
    bool expected = false;
    // A second call returns true without starting another thread. If std::thread throws, both
    // flags are reset so a later call can retry.
    if (!m_threadStarted.compare_exchange_strong(expected, true))
        return true;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        // Set before the thread exists, so JoinMonitorThread waits even if the thread has not yet
        // reached its loop.
        m_threadRunning = true;
    }
    try {
        m_thread = std::thread(&DeviceMonitor::threadMain, this);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        m_threadRunning = false;
        m_threadStarted = false;
        return false;
    }
    return true;
}

// Returns 1 on success and 0 when a middleware call or record build fails. It returns -1 when more
// present readers turn up than the list's count. The list is cleared without disconnecting old
// handles; Resynchronise disconnects them first.
int DeviceMonitor::RefreshDevices() {
    auto monitorLock = takeMonitorMutex();
    FunctionTable& t = table();

    // A list longer than the first buffer is asked for again (NameList).
    const NameList readers = NameList::Readers(t, 0, UnterminatedName::Keep);
    if (readers.status != TK_OK)
        return 0;

    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        devices.clear();
    }

    uint32_t connected = 0;
    for (const std::string& name : readers.names) {
        // Only present readers are counted. For example, with a count of 2 and three present
        // names, the third returns -1, leaving the first two listed.
        if (connected >= readers.count)
            return -1;
        uint32_t state = 0;
        if (TokenApi(t).GetDevState(name.c_str(), &state) != TK_OK)
            return 0;
        if (state != TK_STATE_PRESENT)
            continue;
        ++connected;
        // connection is passed in and out of ConnectDev, so it ends up holding the handle of the
        // token connected last.
        TK_HANDLE handle = connection;
        const TK_RV status = TokenApi(t).ConnectDev(name.c_str(), &handle);
        connection = handle;
        if (status != TK_OK)
            return 0;
        if (!buildRecord(handle, name))
            return 0;
        // The insertion half reads monitor.connection, which at this point is this reader's
        // handle.
        CertificatePass(*this, true, name);
    }

    // With no token present, no refresh event is posted.
    if (connected > 0)
        post(DeviceEventRefresh);
    return 1;
}

bool DeviceMonitor::buildRecord(TK_HANDLE handle, const std::string& readerName) {
    FunctionTable& t = table();

    char applications[kApplicationBuffer + 1] = {};
    uint32_t size = kApplicationBuffer;
    uint32_t count = 0;
    // A token that reports an empty application list is not listed.
    if (TokenApi(t).EnumApplication(handle, applications, &size, &count) != TK_OK || size == 0)
        return false;

    TK_HANDLE application = 0;
    TK_RV status =
        TokenApi(t).OpenApplication(handle, static_cast<const char*>(applications), &application);
    // Only fails when the open both reports an error and gives no handle; a handle with an error
    // status is still used.
    if (status != TK_OK && application == 0)
        return false;

    char label[kNameBuffer + 1] = {};
    uint32_t length = 0;
    status = TokenApi(t).ReadLabel(application, label, &length);
    if (!labelAccepted(status)) {
        if (application != 0)
            (void)TokenApi(t).CloseApplication(application);
        return false;
    }

    // The status is ignored. A serial that was not written stays zeroed and gives an empty hex
    // text. strnlen stops at the first zero byte, so at most 32 bytes, up to that byte, are turned
    // into hex.
    uint8_t serial[kSerialBuffer + 1] = {};
    (void)TokenApi(t).GetHWSerial(application, serial);
    const size_t serialLength = strnlen(reinterpret_cast<const char*>(serial), kSerialBuffer);
    // The record keeps the connection only; the application was opened for the
    // label and serial and is given back.
    if (application != 0)
        (void)TokenApi(t).CloseApplication(application);

    DeviceRecord record;
    record.handle = handle;
    record.readerName = readerName;
    // An unreadable label counts as no label.
    record.label = status == TK_OK ? BufferText(label, kNameBuffer) : std::string();
    record.serialHex = HexText(serial, serialLength);

    std::lock_guard<std::mutex> lock(m_listMutex);
    devices.push_back(std::move(record));
    return true;
}

int DeviceMonitor::OnTokenInserted(const std::string& readerName) {
    qCDebug(lcMonitor, "token inserted into %s", readerName.c_str());
    auto monitorLock = takeMonitorMutex();
    // ReconcileInsertion returns true when it handled the event itself; then this reader is not
    // connected in this call.
    if (ReconcileInsertion(readerName))
        return 1;

    FunctionTable& t = table();
    TK_HANDLE handle = connection;
    const TK_RV status = TokenApi(t).ConnectDev(readerName.c_str(), &handle);
    connection = handle;
    if (status != TK_OK) {
        qCWarning(lcMonitor, "the token in %s refused a connection: status 0x%08X",
                  readerName.c_str(), static_cast<unsigned>(status));
        return 0;
    }
    if (!buildRecord(handle, readerName)) {
        qCWarning(lcMonitor, "the token in %s could not be read; it is not listed",
                  readerName.c_str());
        (void)TokenApi(t).DisConnectDev(handle);
        connection = 0;
        return 0;
    }
    CertificatePass(*this, true, readerName);
    // Windows hear of the insertion before the insert actions run.
    post(DeviceEventInserted);
    RunInsertActions();
    return 1;
}

// Compares the listed readers with their present state. Example: listed {A, B} with A gone and the
// insertion in B resynchronises everything. A gone and the insertion in C removes only A. B still
// present and the insertion in B removes B. In all three cases the caller does not connect.
bool DeviceMonitor::ReconcileInsertion(const std::string& readerName) {
    std::vector<std::string> listed;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        for (const DeviceRecord& record : devices)
            listed.push_back(record.readerName);
    }
    if (listed.empty())
        return false;

    FunctionTable& t = table();
    bool staleSeen = false;
    bool nameListed = false;
    std::string staleName;
    for (const std::string& name : listed) {
        uint32_t state = 0;
        if (TokenApi(t).GetDevState(name.c_str(), &state) != TK_OK)
            return true;
        if (state != TK_STATE_PRESENT) {
            staleSeen = true;
            staleName = name;
        }
        if (name == readerName)
            nameListed = true;
    }

    if (staleSeen && nameListed) {
        Resynchronise();
        return true;
    }
    if (staleSeen) {
        OnTokenRemoved(staleName);
        return true;
    }
    if (nameListed) {
        OnTokenRemoved(readerName);
        return true;
    }
    return false;
}

// Only the first record with this reader name is removed; an unlisted reader returns 0.
int DeviceMonitor::OnTokenRemoved(const std::string& readerName) {
    qCDebug(lcMonitor, "token removed from %s", readerName.c_str());
    TK_HANDLE handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        auto it = devices.begin();
        while (it != devices.end() && it->readerName != readerName)
            ++it;
        if (it == devices.end())
            return 0;
        handle = it->handle;
        // Erased before the certificate pass, so the removal half's re-check walks only the tokens
        // that stay.
        devices.erase(it);
    }
    post(DeviceEventRemoved);
    CertificatePass(*this, false, readerName);
    // The connection of a token that went away is of no use any more; kept, it
    // would hold the middleware's handles (and a real token's session) for every
    // insertion the manager ever saw.
    if (handle != 0)
        (void)TokenApi(table()).DisConnectDev(handle);
    return 1;
}

void DeviceMonitor::Resynchronise() {
    if (!monitorReady)
        return;
    // "Refresh" on the user-interface thread must not run into an insertion being
    // handled on the monitor thread: giving the handles back while the insertion
    // still connects would let the enumeration below drop the inserted token's
    // record with its handle open. The monitor thread already holds the mutex when
    // an insertion leads here.
    auto monitorLock = takeMonitorMutex();
    RemoveProviderCertificates(cspName());

    std::vector<DeviceRecord> dropped;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // The list is taken out under the lock and disconnected outside it, so middleware calls
        // never run while list readers are blocked.
        dropped.swap(devices);
    }
    FunctionTable& t = table();
    for (const DeviceRecord& record : dropped)
        if (record.handle != 0)
            (void)TokenApi(t).DisConnectDev(record.handle);

    RefreshDevices();
}

// If no record is current, the first one becomes current and a refresh is posted once the list
// lock is released. An empty list gives 0.
TK_HANDLE DeviceMonitor::CurrentDevice() {
    TK_HANDLE handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        for (const DeviceRecord& record : devices)
            if (record.isCurrent)
                return record.handle;
        if (devices.empty())
            return 0;
        devices.front().isCurrent = 1;
        handle = devices.front().handle;
    }
    post(DeviceEventRefresh);
    return handle;
}

bool DeviceMonitor::CurrentRecord(DeviceRecord& out, int& index) {
    // Called first so that a non-empty list has a current record. The list may still change before
    // the lock below, so false can come back.
    CurrentDevice();
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].isCurrent) {
            out = devices[i];
            index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

std::string DeviceMonitor::CurrentReaderName() {
    CurrentDevice();
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (const DeviceRecord& record : devices)
        if (record.isCurrent)
            return record.readerName;
    return std::string();
}

bool DeviceMonitor::SetCurrentLabel(const std::string& label) {
    CurrentDevice();
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (DeviceRecord& record : devices) {
        if (record.isCurrent) {
            record.label = label;
            return true;
        }
    }
    return false;
}

// Does not choose a current record; with none it changes nothing.
void DeviceMonitor::SetCertListStale(bool stale) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (DeviceRecord& record : devices) {
        if (record.isCurrent) {
            record.certListStale = stale ? 1 : 0;
            return;
        }
    }
}

bool DeviceMonitor::IsCertListStale() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (const DeviceRecord& record : devices)
        if (record.isCurrent)
            return record.certListStale != 0;
    return false;
}

// An unknown handle counts as success without a read. The device information is read outside the
// lock and copied back only if the handle is still listed.
bool DeviceMonitor::RefreshDeviceInfo(TK_HANDLE handle) {
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        bool found = false;
        for (const DeviceRecord& record : devices)
            found = found || record.handle == handle;
        if (!found)
            return true;
    }
    uint8_t info[TK_DEVINFO_LEN] = {};
    if (TokenApi(table()).GetDevInfo(handle, info) != TK_OK)
        return false;

    std::lock_guard<std::mutex> lock(m_listMutex);
    for (DeviceRecord& record : devices) {
        if (record.handle == handle) {
            std::memcpy(record.devInfo.data(), info, sizeof info);
            break;
        }
    }
    return true;
}

// Returns a copy, so callers can walk it while other threads change the list.
std::vector<DeviceRecord> DeviceMonitor::Devices() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return devices;
}

int DeviceMonitor::DeviceCount() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return static_cast<int>(devices.size());
}

bool DeviceMonitor::SetCurrentIndex(int index) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    if (index < 0 || static_cast<size_t>(index) >= devices.size())
        return false;
    for (size_t i = 0; i < devices.size(); ++i)
        devices[i].isCurrent = static_cast<int>(i) == index ? 1 : 0;
    return true;
}

std::string DeviceMonitor::cspName() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_cspName;
}

void DeviceMonitor::SetEventSink(EventSink sink) {
    std::lock_guard<std::mutex> lock(m_hookMutex);
    m_sink = std::move(sink);
}

void DeviceMonitor::SetUnknownEventPrompt(UnknownEventPrompt prompt) {
    std::lock_guard<std::mutex> lock(m_hookMutex);
    m_unknownEventPrompt = std::move(prompt);
}

void DeviceMonitor::post(uint32_t code) {
    // The hook lock stays held across the post (which only queues an event), so a
    // window that detaches itself cannot be destroyed while it is being posted to.
    std::lock_guard<std::mutex> lock(m_hookMutex);
    if (m_sink)
        m_sink(mainWindow.load(), code);
}

void DeviceMonitor::SetMainWindow(QObject* window) {
    std::lock_guard<std::mutex> lock(m_hookMutex);
    mainWindow = window;
}

// Clears only when the given window is the attached one, so an older window detaching does not cut
// off a newer one.
void DeviceMonitor::DetachMainWindow(QObject* window) {
    std::lock_guard<std::mutex> lock(m_hookMutex);
    if (mainWindow.load() == window)
        mainWindow = nullptr;
}

// Only sets the flag. The thread sees it around each wait and within 20 ms during a pause.
void DeviceMonitor::RequestStop() {
    m_stopRequested = true;
}

// wake runs with the mutex released, about every 200 ms, until threadMain clears m_threadRunning,
// e.g. to make the pending wait return.
void DeviceMonitor::JoinMonitorThread(const std::function<void()>& wake) {
    RequestStop();
    std::unique_lock<std::mutex> lock(m_threadMutex);
    while (m_threadRunning) {
        lock.unlock();
        if (wake)
            wake();
        lock.lock();
        m_threadEnded.wait_for(lock, std::chrono::milliseconds(200),
                               [this] { return !m_threadRunning; });
    }
    lock.unlock();
    if (m_thread.joinable())
        m_thread.join();
}

void DeviceMonitor::threadMain() {
    // The thread's store connection (and the store itself, the first time) is
    // made now, so that the first insertion does not wait for it.
    OpenRegistrationStore();
    WaitPacer pacer;
    std::chrono::milliseconds pause{0};
    while (!m_stopRequested) {
        pauseUnlessStopped(pause);
        if (m_stopRequested)
            break;
        // The wait entry is read from the table again on every round.
        PFN_TK_WaitForDevEvent wait = table().TK_WaitForDevEvent;
        // Without the wait entry the loop could only spin; there is nothing to watch.
        if (!wait)
            break;
        char name[kNameBuffer + 1] = {};
        uint32_t size = kNameBuffer;
        uint32_t event = 0;
        const auto began = std::chrono::steady_clock::now();
        const TK_RV status = wait(name, &size, &event);
        // The pacer is given how long the wait took and returns the pause to take before the next
        // wait.
        pause = pacer.afterWait(std::chrono::steady_clock::now() - began);
        if (pacer.startedPacing())
            qCWarning(lcToken,
                      "TK_WaitForDevEvent keeps returning at once (last status 0x%08X, event %u): "
                      "pausing between waits, from %lld ms up to %lld ms",
                      status, event, static_cast<long long>(WaitPacer::kFirstPause.count()),
                      static_cast<long long>(WaitPacer::kLongestPause.count()));
        if (m_stopRequested)
            break;

        const std::string readerName = BufferText(name, kNameBuffer);
        // Events without a reader name are skipped.
        if (readerName.empty())
            continue;
        if (event == TK_EVENT_INSERTED) {
            OnTokenInserted(readerName);
        } else if (event == TK_EVENT_REMOVED) {
            OnTokenRemoved(readerName);
        } else {
            // Copied under the hook lock and called outside it, so the prompt may itself change
            // the hooks without deadlocking.
            UnknownEventPrompt prompt;
            {
                std::lock_guard<std::mutex> lock(m_hookMutex);
                prompt = m_unknownEventPrompt;
            }
            if (prompt)
                prompt();
            Resynchronise();
        }
    }
    {
        // Cleared under the mutex before the notify, so JoinMonitorThread's predicate sees it.
        std::lock_guard<std::mutex> lock(m_threadMutex);
        m_threadRunning = false;
    }
    m_threadEnded.notify_all();
}

void DeviceMonitor::pauseUnlessStopped(std::chrono::milliseconds pause) {
    // In short steps, so that a stop request is answered quickly.
    const auto end = std::chrono::steady_clock::now() + pause;
    // Example: a 50 ms pause sleeps 20, 20, then 10 ms, checking the stop flag before each step.
    while (!m_stopRequested && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), end - std::chrono::steady_clock::now()));
}

DeviceMonitor& GetDeviceMonitor(QObject* mainWindow) {
    // Never destroyed: nothing stops the monitor thread, which may still be inside
    // the monitor while the process runs its exit handlers.
    static DeviceMonitor* monitor =
        new DeviceMonitor([]() -> FunctionTable& { return GetFunctionTable(); });
    // A later call with a window replaces the attached one. EnsureReady retries initialisation on
    // each call until it succeeds.
    if (mainWindow)
        monitor->SetMainWindow(mainWindow);
    monitor->EnsureReady();
    return *monitor;
}

} // namespace kx
