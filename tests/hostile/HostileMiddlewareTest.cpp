// The manager on a middleware that answers every call from a random script
// (middleware/hostile): wrong statuses, lengths beyond the buffers,
// unterminated and overlong names, events for readers that do not exist and
// waits that return at once. Nothing may crash, trip a sanitizer or spin.
#include "cert/CertRecord.h"
#include "cert/ContainerWalk.h"
#include "monitor/CertificatePass.h"
#include "monitor/DeviceInfoReader.h"
#include "monitor/DeviceMonitor.h"
#include "token/TokenLibrary.h"
#include "unit/SimHarness.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Counter = uint64_t (*)();

class HostileMiddleware : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_library.Load(), 1) << "libtkmw_hostile.so beside the test";
        m_calls = reinterpret_cast<Counter>(dlsym(m_library.Table().module, "KXH_Calls"));
        m_waits = reinterpret_cast<Counter>(dlsym(m_library.Table().module, "KXH_WaitCalls"));
        ASSERT_NE(m_calls, nullptr);
        ASSERT_NE(m_waits, nullptr);
    }

    // Stops the monitor thread; the hostile wait returns at once by itself.
    static void stop(kx::DeviceMonitor& monitor) {
        monitor.RequestStop();
        monitor.JoinMonitorThread([] {});
    }

    kxtest::SimHarness m_harness; // private folder and store
    kx::TokenLibrary m_library{"libtkmw_hostile.so", kxtest::SimHarness::binDir(), ""};
    Counter m_calls = nullptr;
    Counter m_waits = nullptr;
};

kx::DeviceMonitor::EventSink dropEvents() {
    return [](QObject*, uint32_t) {};
}

// A hundred thousand lies to the monitor thread, the list operations, the
// certificate walks and the device reads, from two threads at once.
TEST_F(HostileMiddleware, ManagerSurvivesAHundredThousandCalls) {
    kx::DeviceMonitor monitor(m_library, dropEvents());
    monitor.SetUnknownEventPrompt([] {});
    monitor.Initialise();
    ASSERT_TRUE(monitor.StartMonitorThread());

    kx::FunctionTable& table = m_library.Table();
    const uint64_t start = m_calls();
    for (unsigned round = 0; m_calls() - start < 100000; ++round) {
        TK_HANDLE device = monitor.CurrentDevice();
        std::vector<kx::CertRecord> records;
        switch (round % 9) {
        case 0:
            monitor.RefreshDevices();
            break;
        case 1:
            kx::LoadDeviceCerts(table, device, records);
            break;
        case 2:
            kx::ScanFirstReaderCerts(table);
            break;
        case 3:
            kx::CertificatePass(monitor, round % 2 == 0, "Hostile Reader 1");
            break;
        case 4: {
            monitor.RefreshDeviceInfo(device);
            kx::DeviceInfo info;
            kx::DeviceInfoReader reader(table);
            reader.read(device, info);
            reader.rename(device, "Hostile", [round] { return round % 3 == 0; });
            break;
        }
        case 5:
            monitor.CheckDevice(device);
            monitor.RegisterOtherDevices(device);
            break;
        case 6:
            monitor.ReregisterAll();
            break;
        case 7:
            monitor.Resynchronise();
            break;
        default:
            monitor.OnTokenInserted("Virtual Reader 0");
            monitor.OnTokenRemoved("Virtual Reader 0");
            break;
        }
    }
    stop(monitor);
    EXPECT_GE(m_calls() - start, 100000u);
}

// Waits that return at once, again and again, must not turn the monitor
// thread into a busy loop: it paces itself. Left alone for two seconds it
// makes a few dozen waits, not the hundreds of thousands of a spinning loop.
TEST_F(HostileMiddleware, MonitorPacesWaitsThatReturnAtOnce) {
    kx::DeviceMonitor monitor(m_library, dropEvents());
    monitor.SetUnknownEventPrompt([] {});
    monitor.Initialise();
    const uint64_t before = m_waits();
    ASSERT_TRUE(monitor.StartMonitorThread());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t waits = m_waits() - before;
    stop(monitor);
    EXPECT_LT(waits, 200u) << "waits in two seconds";
    EXPECT_GT(waits, 0u);
}

} // namespace
