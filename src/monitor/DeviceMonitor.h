// The registry of plugged-in tokens and the watcher of their insertion and removal.
// One process-wide instance (GetDeviceMonitor) owns the list of DeviceRecord, marks
// the current token, runs one thread blocked in the middleware's event wait, and
// tells the main window about every change with DeviceEventMessage codes 0, 1 and 9.
//
// Locking: the monitor mutex (recursive, waits give up after 5000 ms) covers
// enumeration, insertion handling and resynchronisation. The list has its own lock, held only for
// copying or changing records: never across a middleware call, never while posting.
#pragma once

#include "monitor/DeviceRecord.h"
#include "token/FunctionTable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QObject;

namespace kx {

class TokenLibrary;

// Registered name of the device event message, shared by every running instance.
inline constexpr const char* kDeviceEventMessageName = "0E3C969D-2579-4797-A880-66655328835D_20203";

// The registered id of kDeviceEventMessageName.
int DeviceEventMessage();

// Codes the monitor posts in the word parameter.
enum DeviceEventCode : uint32_t {
    DeviceEventRefresh = 0,
    DeviceEventInserted = 1,
    DeviceEventRemoved = 9,
};

class DeviceMonitor {
public:
    // Where the monitor's codes go. The default posts DeviceEventMessage through
    // MessageBus to the target (nothing when the target is null).
    using EventSink = std::function<void(QObject* target, uint32_t code)>;
    // Shows the "else" box for an unknown event code and returns when it is closed.
    // Runs on the monitor thread: a GUI owner must marshal to its own thread.
    using UnknownEventPrompt = std::function<void()>;

    static EventSink DefaultEventSink();

    // Instances on a fixed table (no load retry) or on a library (retries its load
    // at every use, as the process-wide table does).
    explicit DeviceMonitor(FunctionTable& table, EventSink sink = DefaultEventSink());
    explicit DeviceMonitor(TokenLibrary& library, EventSink sink = DefaultEventSink());
    explicit DeviceMonitor(std::function<FunctionTable&()> table,
                           EventSink sink = DefaultEventSink());
    // Stops and joins a running thread (see RequestStop): wake the wait first.
    ~DeviceMonitor();

    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Loads cspName (string 102) and enumerates; false only when RefreshDevices
    // returns 0.
    bool Initialise();
    // Runs Initialise unless monitorReady is set; a failure clears the flag again so
    // that the next call retries. Returns monitorReady.
    bool EnsureReady();
    // Starts the monitor thread (once); false when it could not be started.
    bool StartMonitorThread();

    // 1 done, 0 a middleware call failed, -1 more names than the reported count.
    int RefreshDevices();
    // 1 when the insertion was dealt with, 0 on failure (nothing posted then).
    int OnTokenInserted(const std::string& readerName);
    // true when the insertion report must not be processed further.
    bool ReconcileInsertion(const std::string& readerName);
    // 1 when a record was dropped, 0 when no record has that reader name.
    int OnTokenRemoved(const std::string& readerName);
    // Withdraws cspName's store entries, disconnects every record and enumerates
    // again. Does nothing while monitorReady is false.
    void Resynchronise();

    // Handle of the current record; marks the first one (and posts code 0) when none
    // is marked; 0 when the list is empty.
    TK_HANDLE CurrentDevice();
    bool CurrentRecord(DeviceRecord& out, int& index);
    std::string CurrentReaderName();
    bool SetCurrentLabel(const std::string& label);
    // On the record marked current, without marking one.
    void SetCertListStale(bool stale);
    bool IsCertListStale();
    // Reads the 100-byte information block of the record with this handle; true when
    // there is no such record, false only when the middleware fails.
    bool RefreshDeviceInfo(TK_HANDLE handle);

    // For the main window.
    std::vector<DeviceRecord> Devices() const;
    int DeviceCount() const;
    // Moves the current mark to the record at index; false when out of range.
    bool SetCurrentIndex(int index);
    std::string cspName() const;
    // The middleware table this monitor calls through (the process-wide one for
    // GetDeviceMonitor); steps run on the monitor's behalf should use it too.
    FunctionTable& Table() const { return m_table(); }

    // Runs f(devices) under the list lock. f must not call the middleware, post, or
    // call back into the monitor.
    template <typename F> auto WithDevices(F&& f) {
        std::lock_guard<std::mutex> lock(m_listMutex);
        return f(devices);
    }

    // Store-related list operations (certificate propagation).
    void ReregisterAll();
    bool RegisterOtherDevices(TK_HANDLE h);
    bool CheckDevice(TK_HANDLE h);

    void SetEventSink(EventSink sink);
    void SetUnknownEventPrompt(UnknownEventPrompt prompt);

    // Asks the thread to end after its current wait returns; a waiter is woken by
    // any event (or the middleware's wake-up). JoinMonitorThread calls wake until
    // the thread has ended, then joins. Both are for tests and tools.
    void RequestStop();
    void JoinMonitorThread(const std::function<void()>& wake);

    // The receiver of the device events. A window that goes away detaches itself:
    // once DetachMainWindow returns, no post to it is under way or can start.
    void SetMainWindow(QObject* window);
    void DetachMainWindow(QObject* window);

    std::atomic<QObject*> mainWindow{nullptr};
    std::atomic<int32_t> lastPage{-1};
    std::atomic<TK_HANDLE> connection{0};
    std::atomic<bool> monitorReady{false};

private:
    // The table as the accessor gives it (and so with its load retry).
    FunctionTable& table() const { return m_table(); }
    // Owns the lock only when it was had within 5000 ms; the caller goes on either
    // way, and a lock it does not own is not released.
    std::unique_lock<std::recursive_timed_mutex> takeMonitorMutex();
    bool buildRecord(TK_HANDLE handle, const std::string& readerName);
    void post(uint32_t code);
    void threadMain();
    void pauseUnlessStopped(std::chrono::milliseconds pause);

    std::function<FunctionTable&()> m_table;

    mutable std::mutex m_listMutex;
    std::vector<DeviceRecord> devices;
    std::string m_cspName;

    std::recursive_timed_mutex m_monitorMutex;

    mutable std::mutex m_hookMutex;
    EventSink m_sink;
    UnknownEventPrompt m_unknownEventPrompt;

    std::mutex m_threadMutex;
    std::condition_variable m_threadEnded;
    bool m_threadRunning = false;
    std::atomic<bool> m_threadStarted{false};
    std::atomic<bool> m_stopRequested{false};
    std::thread m_thread;
};

// The process-wide monitor, constructed on first call and never destroyed (its
// thread may still run while the process exits). A non-null window becomes
// mainWindow (on every such call); then EnsureReady.
DeviceMonitor& GetDeviceMonitor(QObject* mainWindow = nullptr);

} // namespace kx
