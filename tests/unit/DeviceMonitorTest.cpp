// The device monitor against the virtual token middleware: enumeration, insertion
// reconciliation, removal, failures injected through the simulator's switches, and
// the event thread.
#include "monitor/DeviceMonitor.h"
#include "monitor/InsertActions.h"
#include "support/FakeTable.h"
#include "support/ScopedConfigValue.h"
#include "text/ConfigKeys.h"
#include "text/ConfigStore.h"
#include "token/TokenLibrary.h"
#include "unit/EventRecorder.h"
#include "unit/SimHarness.h"

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using kx::DeviceMonitor;
using kx::DeviceRecord;
using kxtest::EventRecorder;
using kxtest::SimHarness;
using Codes = std::vector<uint32_t>;
using Names = std::vector<std::string>;

const std::string R0 = SimHarness::kReader0;
const std::string R1 = SimHarness::kReader1;
const std::string R2 = SimHarness::kReader2;
const std::string R3 = SimHarness::kReader3;

// One private reader directory, the built library and a monitor recording its posts.
struct World {
    SimHarness sim;
    kx::TokenLibrary library{"libtkmw_a.so", SimHarness::binDir(), "/nonexistent"};
    EventRecorder events;
    DeviceMonitor monitor{library, events.sink()};

    std::string plug(const std::string& name, const std::string& reader,
                     const std::vector<std::string>& options = {}) {
        std::string token = sim.makeToken(name, options);
        EXPECT_FALSE(token.empty()) << name;
        EXPECT_TRUE(sim.insert(token, reader)) << name;
        return token;
    }

    Names readers() const {
        Names names;
        for (const DeviceRecord& record : monitor.Devices())
            names.push_back(record.readerName);
        return names;
    }

    // Stops the thread: every wake-up of the middleware's waiters lets it notice.
    void stopThread() {
        monitor.JoinMonitorThread([] { SimHarness::tksim({"wake"}); });
    }
};

TEST(DeviceMonitor, TwoTokensAtStartAreRecordedInReaderOrder) {
    World w;
    w.plug("b.tok", R2, {"--label", "Beta"});
    w.plug("a.tok", R0, {"--label", "Alpha", "--hwserial", "A1B2C3D4E5F60718"});

    EXPECT_TRUE(w.monitor.Initialise());
    const std::vector<DeviceRecord> devices = w.monitor.Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(w.readers(), (Names{R0, R2}));
    EXPECT_EQ(devices[0].label, "Alpha");
    EXPECT_EQ(devices[1].label, "Beta");
    EXPECT_EQ(devices[0].serialHex, "A1B2C3D4E5F60718");
    EXPECT_NE(devices[0].handle, 0u);
    EXPECT_NE(devices[0].handle, devices[1].handle);
    EXPECT_EQ(w.monitor.connection, devices[1].handle);
    for (const DeviceRecord& record : devices) {
        EXPECT_EQ(record.isCurrent, 0);
        EXPECT_EQ(record.certListStale, 1);
        EXPECT_EQ(record.devInfo, (std::array<uint8_t, TK_DEVINFO_LEN>{}));
    }
    EXPECT_EQ(w.events.codes(), (Codes{0}));

    // The first question for the current token marks the first record and says so.
    EXPECT_EQ(w.monitor.CurrentDevice(), devices[0].handle);
    EXPECT_EQ(w.events.codes(), (Codes{0, 0}));
    EXPECT_EQ(w.monitor.CurrentDevice(), devices[0].handle);
    EXPECT_EQ(w.monitor.CurrentReaderName(), R0);
    EXPECT_EQ(w.events.codes(), (Codes{0, 0}));
}

TEST(DeviceMonitor, NoTokenAtStartLeavesAnEmptyListAndPostsNothing) {
    World w;
    EXPECT_TRUE(w.monitor.EnsureReady());
    EXPECT_TRUE(w.monitor.monitorReady);
    EXPECT_EQ(w.monitor.DeviceCount(), 0);
    EXPECT_EQ(w.monitor.CurrentDevice(), 0u);
    EXPECT_EQ(w.monitor.CurrentReaderName(), "");
    EXPECT_FALSE(w.monitor.SetCurrentLabel("x"));
    EXPECT_FALSE(w.monitor.IsCertListStale());
    DeviceRecord record;
    int index = -1;
    EXPECT_FALSE(w.monitor.CurrentRecord(record, index));
    EXPECT_TRUE(w.events.codes().empty());
}

TEST(DeviceMonitor, InsertionReportsAreReconciledWithTheList) {
    struct Case {
        const char* what;
        Names unplug;
        Names plugNew; // readers that get a new token before the report
        std::string reported;
        Names expected;
        Codes codes;
    };
    const Case cases[] = {
        {"listed reader reported again, all present", {}, {}, R0, {R1}, {9}},
        {"listed token gone, unlisted reader reported", {R1}, {R2}, R2, {R0}, {9}},
        {"listed token gone, listed reader reported", {R1}, {}, R0, {R0}, {0}},
        {"new reader, all listed present", {}, {R2}, R2, {R0, R1, R2}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.plug("a.tok", R0);
        w.plug("b.tok", R1);
        ASSERT_TRUE(w.monitor.EnsureReady());
        const TK_HANDLE firstHandle = w.monitor.Devices()[0].handle;
        w.events.clear();
        for (const std::string& reader : c.unplug)
            ASSERT_TRUE(w.sim.remove(reader));
        for (const std::string& reader : c.plugNew)
            w.plug("new" + reader.substr(reader.size() - 1) + ".tok", reader);

        EXPECT_EQ(w.monitor.OnTokenInserted(c.reported), 1);
        EXPECT_EQ(w.readers(), c.expected);
        EXPECT_EQ(w.events.codes(), c.codes);
        if (c.codes == Codes{0}) {
            // Full resynchronisation: the old handles were given back.
            uint32_t type = 0;
            EXPECT_NE(w.library.Table().TK_GetDevType(firstHandle, &type), TK_OK);
            EXPECT_NE(w.monitor.Devices()[0].handle, firstHandle);
        }
    }
}

TEST(DeviceMonitor, RemovalDropsOnlyAListedReader) {
    World w;
    w.plug("a.tok", R0);
    w.plug("b.tok", R1);
    ASSERT_TRUE(w.monitor.Initialise());
    w.monitor.CurrentDevice();
    w.events.clear();

    EXPECT_EQ(w.monitor.OnTokenRemoved(R3), 0);
    EXPECT_TRUE(w.events.codes().empty());

    // The current token goes; the next question marks the one left.
    EXPECT_EQ(w.monitor.OnTokenRemoved(R0), 1);
    EXPECT_EQ(w.readers(), (Names{R1}));
    EXPECT_EQ(w.events.codes(), (Codes{9}));
    EXPECT_EQ(w.monitor.CurrentReaderName(), R1);
    EXPECT_EQ(w.events.codes(), (Codes{9, 0}));
}

// The connection of a removed token is given back: the manager would otherwise
// hold one connection (and its application handles) per insertion for good.
TEST(DeviceMonitor, RemovalGivesTheConnectionBack) {
    World w;
    ASSERT_TRUE(w.monitor.Initialise());
    w.plug("a.tok", R0);
    ASSERT_EQ(w.monitor.OnTokenInserted(R0), 1);
    const std::vector<DeviceRecord> records = w.monitor.Devices();
    ASSERT_EQ(records.size(), 1u);
    const TK_HANDLE handle = records.front().handle;
    ASSERT_TRUE(w.sim.remove(R0));
    EXPECT_EQ(w.monitor.OnTokenRemoved(R0), 1);
    uint32_t type = 0;
    EXPECT_EQ(w.library.Table().TK_GetDevType(handle, &type), TK_ERR_INVALID_HANDLE)
        << "still connected";
}

// Application handles the monitor opens (for a token's record, for the check of
// the tokens that stay after another one is removed, for the certificate walk)
// are given back. The middleware keeps each handle until it is closed, that is
// for as long as the token stays plugged: one more for every insertion and
// removal of another token.
TEST(DeviceMonitor, ApplicationsOpenedAreGivenBack) {
    SimHarness sim;
    kx::TokenLibrary library{"libtkmw_a.so", SimHarness::binDir(), "/nonexistent"};
    const kx::FunctionTable& real = library.Table();
    // Every entry goes to the library; the application handles are counted.
    kxtest::FakeTable fake;
#define KX_FORWARD(name) fake.name = real.TK_##name;
    KX_FAKE_TABLE_ENTRIES(KX_FORWARD)
#undef KX_FORWARD
    std::mutex mutex;
    std::map<TK_HANDLE, TK_HANDLE> open; // application -> device
    fake.OpenApplication = [&](TK_HANDLE dev, const char* name, TK_HANDLE* app) {
        const TK_RV rv = real.TK_OpenApplication(dev, name, app);
        std::lock_guard<std::mutex> lock(mutex);
        if (rv == TK_OK)
            open[*app] = dev;
        return rv;
    };
    fake.CloseApplication = [&](TK_HANDLE app) {
        std::lock_guard<std::mutex> lock(mutex);
        open.erase(app);
        return real.TK_CloseApplication(app);
    };
    fake.DisConnectDev = [&](TK_HANDLE dev) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(open, [dev](const auto& entry) { return entry.second == dev; });
        return real.TK_DisConnectDev(dev);
    };
    const auto openOn = [&](TK_HANDLE dev) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(open.begin(), open.end(),
                             [dev](const auto& entry) { return entry.second == dev; });
    };
    kx::FunctionTable table = fake.table();
    EventRecorder events;
    DeviceMonitor monitor(table, events.sink());

    // A demonstration token (certificates to walk) stays; another comes and goes.
    const std::string staying = sim.dir() + "/stay.tok";
    ASSERT_EQ(SimHarness::tksim({"demo", staying}), 0);
    ASSERT_TRUE(sim.insert(staying, R0));
    ASSERT_TRUE(monitor.Initialise());
    ASSERT_EQ(monitor.DeviceCount(), 1);
    const TK_HANDLE stayingHandle = monitor.Devices().front().handle;
    EXPECT_EQ(openOn(stayingHandle), 0) << "after the enumeration";

    const std::string visiting = sim.makeToken("visit.tok");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sim.insert(visiting, R1));
        ASSERT_EQ(monitor.OnTokenInserted(R1), 1);
        EXPECT_EQ(openOn(monitor.connection), 0) << "after the insertion";
        ASSERT_TRUE(sim.remove(R1));
        ASSERT_EQ(monitor.OnTokenRemoved(R1), 1);
        EXPECT_EQ(openOn(stayingHandle), 0) << "after another token's removal";
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(open.empty());
}

TEST(DeviceMonitor, EnumerationFailuresKeepWhatWasBuiltAndAreRetried) {
    struct Case {
        const char* fault; // on the token in the second reader
        const char* value;
        int result;
        Names expected;
    };
    const Case cases[] = {
        {"fail.TK_GetDevState", "0x88000001", 0, {R0}},
        {"fail.TK_ConnectDev", "0x88000001", 0, {R0}},
        {"fail.TK_EnumApplication", "0x88000001", 0, {R0}},
        {"fail.TK_OpenApplication", "0x88000007", 0, {R0}},
        {"misreport.empty_first_app", "1", 0, {R0}},
        {"fail.TK_ReadLabel", "0x88000001", 0, {R0}},
        // Accepted: an unreadable label and a serial that cannot be read.
        {"fail.TK_ReadLabel", "0x88000036", 1, {R0, R1}},
        {"fail.TK_GetHWSerial", "0x88000001", 1, {R0, R1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + "=" + c.value);
        World w;
        w.plug("a.tok", R0);
        const std::string faulty = w.plug("b.tok", R1, {"--label", "Beta"});
        ASSERT_TRUE(w.sim.setFault(faulty, c.fault, c.value));

        EXPECT_EQ(w.monitor.RefreshDevices(), c.result);
        EXPECT_EQ(w.readers(), c.expected);
        if (c.result == 1) {
            const DeviceRecord second = w.monitor.Devices()[1];
            if (std::string(c.fault) == "fail.TK_ReadLabel")
                EXPECT_EQ(second.label, "");
            else
                EXPECT_EQ(second.serialHex, "");
            continue;
        }
        // Nothing is announced, and a failed first enumeration leaves the monitor
        // not ready, so that the next access enumerates again.
        EXPECT_TRUE(w.events.codes().empty());
        EXPECT_FALSE(w.monitor.EnsureReady());
        EXPECT_FALSE(w.monitor.monitorReady);
        ASSERT_TRUE(w.sim.setFault(faulty, c.fault, "0"));
        EXPECT_TRUE(w.monitor.EnsureReady());
        EXPECT_EQ(w.readers(), (Names{R0, R1}));
    }
}

TEST(DeviceMonitor, FailedReaderListingLeavesTheListUntouched) {
    World w;
    const std::string token = w.plug("a.tok", R0);
    ASSERT_TRUE(w.monitor.Initialise());
    const TK_HANDLE handle = w.monitor.Devices()[0].handle;
    w.events.clear();

    ASSERT_TRUE(w.sim.setFault(token, "fail.TK_ListReaders", "0x88000001"));
    EXPECT_EQ(w.monitor.RefreshDevices(), 0);
    ASSERT_EQ(w.monitor.DeviceCount(), 1);
    EXPECT_EQ(w.monitor.Devices()[0].handle, handle);
    EXPECT_TRUE(w.events.codes().empty());
}

// A middleware that lists two readers with a token each but counts only one.
namespace shortcount {
TK_RV listReaders(char* names, uint32_t* size, uint32_t* count) {
    static const char list[] = "Reader A\0Reader B\0";
    std::memcpy(names, list, sizeof list);
    *size = sizeof list;
    *count = 1;
    return TK_OK;
}
TK_RV getDevState(const char*, uint32_t* state) {
    *state = TK_STATE_PRESENT;
    return TK_OK;
}
TK_RV connectDev(const char* reader, TK_HANDLE* dev) {
    *dev = reader[7] == 'A' ? 0x101 : 0x102;
    return TK_OK;
}
TK_RV enumApplication(TK_HANDLE, char* names, uint32_t* size, uint32_t* count) {
    std::memcpy(names, "APP\0", 5);
    *size = 5;
    *count = 1;
    return TK_OK;
}
TK_RV openApplication(TK_HANDLE, const char*, TK_HANDLE* app) {
    *app = 0x201;
    return TK_OK;
}
TK_RV readLabel(TK_HANDLE, char* label, uint32_t* length) {
    std::strcpy(label, "L");
    *length = 1;
    return TK_OK;
}
// Installs the entries above into `fake`.
void install(kxtest::FakeTable& fake) {
    fake.ListReaders = listReaders;
    fake.GetDevState = getDevState;
    fake.ConnectDev = connectDev;
    fake.EnumApplication = enumApplication;
    fake.OpenApplication = openApplication;
    fake.ReadLabel = readLabel;
}
} // namespace shortcount

TEST(DeviceMonitor, MoreReaderNamesThanTheCountEndsTheWalk) {
    SimHarness sim; // whatever else the steps reach stays in a private folder
    kxtest::FakeTable fake;
    shortcount::install(fake);
    // TK_GetHWSerial stays unbound: its status is not looked at anyway.
    kx::FunctionTable table = fake.table();
    EventRecorder events;
    DeviceMonitor monitor(table, events.sink());

    EXPECT_EQ(monitor.RefreshDevices(), -1);
    ASSERT_EQ(monitor.DeviceCount(), 1);
    EXPECT_EQ(monitor.Devices()[0].readerName, "Reader A");
    EXPECT_EQ(monitor.Devices()[0].serialHex, "");
    EXPECT_TRUE(events.codes().empty());
    // An enumeration that ends this way still counts as a successful start.
    EXPECT_TRUE(monitor.EnsureReady());
}

TEST(DeviceMonitor, ReaderListLongerThanTheFirstBufferIsListedWhole) {
    // Twelve readers with long slot descriptions, a token in the last one only:
    // the list needs more than the first buffer, and the middleware says so.
    SimHarness sim;
    kxtest::FakeTable fake;
    shortcount::install(fake);
    fake.ListReaders = [](char* names, uint32_t* size, uint32_t* count) {
        std::string list;
        for (int i = 0; i < 12; ++i)
            list += "A slot with a long description, number " + std::to_string(i) + '\0';
        list += '\0';
        *count = 12;
        if (list.size() > *size) {
            *size = static_cast<uint32_t>(list.size());
            return TK_RV{TK_ERR_BUFFER_TOO_SMALL};
        }
        std::memcpy(names, list.data(), list.size());
        *size = static_cast<uint32_t>(list.size());
        return TK_RV{TK_OK};
    };
    fake.GetDevState = [](const char* reader, uint32_t* state) {
        *state = std::string(reader).ends_with("number 11") ? TK_STATE_PRESENT : 0;
        return TK_RV{TK_OK};
    };
    kx::FunctionTable table = fake.table();
    EventRecorder events;
    DeviceMonitor monitor(table, events.sink());

    EXPECT_EQ(monitor.RefreshDevices(), 1);
    ASSERT_EQ(monitor.DeviceCount(), 1);
    EXPECT_EQ(monitor.Devices()[0].readerName, "A slot with a long description, number 11");
}

// A middleware with two readers whose connect of "Reader B" can be held inside the
// call, so that another thread acts while an insertion is half done. It keeps the
// set of handles it handed out and not yet got back.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool readerBPlugged = false;
    bool holdConnect = false;
    bool inConnect = false;
    bool disconnected = false;
    TK_HANDLE heldHandle = 0; // handed out by the held call
    TK_HANDLE nextHandle = 0x100;
    std::set<TK_HANDLE> open;

    // Installs the gated entries into `fake`, the rest of a token from shortcount.
    void install(kxtest::FakeTable& fake) {
        fake.ListReaders = [](char* names, uint32_t* size, uint32_t* count) {
            static const char list[] = "Reader A\0Reader B\0";
            std::memcpy(names, list, sizeof list);
            *size = sizeof list;
            *count = 2;
            return TK_RV{TK_OK};
        };
        fake.GetDevState = [this](const char* reader, uint32_t* state) {
            std::lock_guard<std::mutex> lock(mutex);
            *state = std::strcmp(reader, "Reader B") != 0 || readerBPlugged ? TK_STATE_PRESENT : 0;
            return TK_RV{TK_OK};
        };
        fake.ConnectDev = [this](const char* reader, TK_HANDLE* dev) {
            std::unique_lock<std::mutex> lock(mutex);
            const bool held = std::strcmp(reader, "Reader B") == 0 && holdConnect;
            if (held) {
                inConnect = true;
                changed.notify_all();
                changed.wait(lock, [this] { return !holdConnect; });
            }
            *dev = ++nextHandle;
            open.insert(*dev);
            if (held)
                heldHandle = *dev;
            return TK_RV{TK_OK};
        };
        fake.DisConnectDev = [this](TK_HANDLE dev) {
            std::lock_guard<std::mutex> lock(mutex);
            open.erase(dev);
            disconnected = true;
            changed.notify_all();
            return TK_RV{TK_OK};
        };
        fake.EnumApplication = shortcount::enumApplication;
        fake.OpenApplication = shortcount::openApplication;
        fake.ReadLabel = shortcount::readLabel;
    }
};

TEST(DeviceMonitor, RefreshDuringAnInsertionLeavesNoConnectionBehind) {
    SimHarness sim;
    Gate gated;
    kxtest::FakeTable fake;
    gated.install(fake);
    kx::FunctionTable table = fake.table();
    EventRecorder events;
    DeviceMonitor monitor(table, events.sink());
    ASSERT_TRUE(monitor.EnsureReady());
    ASSERT_EQ(monitor.DeviceCount(), 1);

    // Reader B gets a token; its connect is held while "Refresh" is chosen.
    {
        std::lock_guard<std::mutex> lock(gated.mutex);
        gated.readerBPlugged = true;
        gated.holdConnect = true;
        gated.disconnected = false; // only what happens from here counts
    }
    std::thread insertion([&] { monitor.OnTokenInserted("Reader B"); });
    {
        std::unique_lock<std::mutex> lock(gated.mutex);
        ASSERT_TRUE(gated.changed.wait_for(lock, std::chrono::seconds(20),
                                           [&] { return gated.inConnect; }));
    }
    // A refresh that did not wait for the insertion gives the listed handles back
    // now, and later drops the inserted token's new record with its handle still
    // open. The bounded wait only gives such a refresh the chance to show itself.
    std::thread refresh([&] { monitor.Resynchronise(); });
    {
        std::unique_lock<std::mutex> lock(gated.mutex);
        gated.changed.wait_for(lock, std::chrono::milliseconds(300),
                               [&] { return gated.disconnected; });
        gated.holdConnect = false;
    }
    gated.changed.notify_all();
    insertion.join();
    refresh.join();

    std::set<TK_HANDLE> listed;
    for (const DeviceRecord& record : monitor.Devices())
        listed.insert(record.handle);
    EXPECT_EQ(listed.size(), 2u);
    std::lock_guard<std::mutex> lock(gated.mutex);
    ASSERT_NE(gated.heldHandle, 0u);
    EXPECT_TRUE(listed.count(gated.heldHandle) || !gated.open.count(gated.heldHandle));
    for (TK_HANDLE handle : listed)
        EXPECT_TRUE(gated.open.count(handle)) << handle;
}

TEST(DeviceMonitor, ADetachedWindowIsNeverPostedToAgain) {
    World w;
    w.plug("alpha", R0);
    int window = 0; // stands for the window; only its address is used
    QObject* const target = reinterpret_cast<QObject*>(&window);
    w.monitor.SetMainWindow(target);

    std::mutex mutex;
    std::condition_variable changed;
    bool inSink = false, release = false;
    std::vector<QObject*> targets;
    w.monitor.SetEventSink([&](QObject* to, uint32_t) {
        std::unique_lock<std::mutex> lock(mutex);
        targets.push_back(to);
        inSink = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });

    std::thread poster([&] { w.monitor.RefreshDevices(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inSink; }));
    }
    // The window goes away while a post to it is under way: detaching waits for it.
    std::atomic<bool> detached{false};
    std::thread closer([&] {
        w.monitor.DetachMainWindow(target);
        detached = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(detached.load());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    poster.join();
    closer.join();
    EXPECT_TRUE(detached.load());
    EXPECT_EQ(w.monitor.mainWindow.load(), nullptr);

    w.monitor.RefreshDevices();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], target);
    EXPECT_EQ(targets[1], nullptr);
}

TEST(DeviceMonitor, AnEmptyTableFailsInsteadOfCrashing) {
    SimHarness sim;
    kx::FunctionTable table;
    EventRecorder events;
    DeviceMonitor monitor(table, events.sink());
    EXPECT_FALSE(monitor.EnsureReady());
    EXPECT_EQ(monitor.OnTokenInserted(R0), 0);
    EXPECT_TRUE(events.codes().empty());
}

TEST(DeviceMonitor, ANonTokenFileIsNeitherRecordedNorChanged) {
    World w;
    w.plug("a.tok", R0);
    ASSERT_TRUE(w.monitor.EnsureReady());
    w.events.clear();

    const std::string junk = w.sim.dir() + "/notes.txt";
    const std::string content = "not a token image\n";
    std::ofstream(junk) << content;
    ASSERT_TRUE(w.sim.insert(junk, R1));

    EXPECT_EQ(w.monitor.OnTokenInserted(R1), 0);
    EXPECT_EQ(w.readers(), (Names{R0}));
    EXPECT_TRUE(w.events.codes().empty());
    // An enumeration meets it too.
    w.monitor.RefreshDevices();
    EXPECT_EQ(w.readers(), (Names{R0}));

    std::ifstream in(junk);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST(DeviceMonitor, CurrentTokenOperationsWorkOnTheMarkedRecord) {
    World w;
    w.plug("a.tok", R0);
    const std::string second = w.plug("b.tok", R1);
    ASSERT_TRUE(w.monitor.Initialise());
    const std::vector<DeviceRecord> devices = w.monitor.Devices();
    w.events.clear();

    EXPECT_FALSE(w.monitor.SetCurrentIndex(2));
    ASSERT_TRUE(w.monitor.SetCurrentIndex(1));
    EXPECT_EQ(w.monitor.CurrentDevice(), devices[1].handle);
    EXPECT_TRUE(w.events.codes().empty());

    EXPECT_TRUE(w.monitor.SetCurrentLabel("Renamed"));
    w.monitor.SetCertListStale(false);
    EXPECT_FALSE(w.monitor.IsCertListStale());
    DeviceRecord record;
    int index = -1;
    ASSERT_TRUE(w.monitor.CurrentRecord(record, index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(record.label, "Renamed");
    EXPECT_EQ(record.certListStale, 0);
    EXPECT_EQ(w.monitor.Devices()[0].certListStale, 1);
    EXPECT_EQ(w.monitor.Devices()[0].isCurrent, 0);

    // The information block: read for a listed handle, nothing to do for another,
    // and a middleware failure leaves the block as it was.
    EXPECT_TRUE(w.monitor.RefreshDeviceInfo(0xFFFFFF));
    ASSERT_TRUE(w.monitor.RefreshDeviceInfo(devices[1].handle));
    uint8_t expected[TK_DEVINFO_LEN] = {};
    ASSERT_EQ(w.library.Table().TK_GetDevInfo(devices[1].handle, expected), TK_OK);
    const auto stored = w.monitor.Devices()[1].devInfo;
    EXPECT_EQ(std::memcmp(stored.data(), expected, TK_DEVINFO_LEN), 0);
    ASSERT_TRUE(w.sim.setFault(second, "fail.TK_GetDevInfo", "0x88000001"));
    EXPECT_FALSE(w.monitor.RefreshDeviceInfo(devices[1].handle));
    EXPECT_EQ(w.monitor.Devices()[1].devInfo, stored);
}

// The text of a file written by a program started in the background, once it is
// complete (written aside, then renamed); empty if it never comes (a hang guard).
std::string awaitFile(const std::string& path) {
    for (int spins = 0; spins < 2000 && !std::filesystem::exists(path); ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeRecorder(const std::string& path, const std::string& record) {
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << record << ".tmp' && mv '" << record << ".tmp' '" << record << "'\n";
    chmod(path.c_str(), 0700);
}

TEST(DeviceMonitor, InsertionStartsTheSwitchedOnCompanionAndWebPage) {
    World w;
    ASSERT_TRUE(w.monitor.EnsureReady());
    w.plug("a.tok", R0);

    // Stand-ins for the companion program and the desktop's opener, found on PATH.
    const std::string bin = w.sim.dir() + "/bin";
    std::filesystem::create_directories(bin);
    writeRecorder(bin + "/kx-companion", w.sim.dir() + "/companion.txt");
    writeRecorder(bin + "/xdg-open", w.sim.dir() + "/opened.txt");
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);

    {
        namespace keys = kx::keys;
        kxtest::ScopedConfigValue companionOn(keys::CompanionSwitch, 1);
        kxtest::ScopedConfigValue companion(keys::CompanionName, std::string("kx-companion"));
        kxtest::ScopedConfigValue webOn(keys::FirstWebSwitch, 1);
        kxtest::ScopedConfigValue web(keys::FirstWebAddress,
                                      std::string("example.invalid/a?b=$(id)"));
        EXPECT_EQ(w.monitor.OnTokenInserted(R0), 1);
        EXPECT_EQ(w.events.codes(), (Codes{1}));
        // The program gets no arguments; the address gets its scheme, untouched else.
        EXPECT_EQ(awaitFile(w.sim.dir() + "/companion.txt"), "");
        EXPECT_TRUE(std::filesystem::exists(w.sim.dir() + "/companion.txt"));
        EXPECT_EQ(awaitFile(w.sim.dir() + "/opened.txt"), "http://example.invalid/a?b=$(id)\n");
    }
    setenv("PATH", savedPath.c_str(), 1);
}

// Log lines of the monitor layer while it lives.
class MonitorLogCapture {
public:
    MonitorLogCapture() {
        s_lines.clear();
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& message) {
                if (context.category && std::string(context.category) == "kx.monitor")
                    s_lines.push_back(message.toStdString());
            });
    }
    ~MonitorLogCapture() { qInstallMessageHandler(m_previous); }
    static inline std::vector<std::string> s_lines;

private:
    QtMessageHandler m_previous;
};

TEST(InsertActions, FailedStartsAreLogged) {
    namespace keys = kx::keys;
    struct Case {
        const char* program;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"", "none is named"},
        {"kx-no-such-companion-program", "kx-no-such-companion-program did not start"},
    };
    kxtest::ScopedConfigValue companionOn(keys::CompanionSwitch, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        kxtest::ScopedConfigValue companion(keys::CompanionName, std::string(c.program));
        MonitorLogCapture log;
        EXPECT_EQ(kx::RunInsertActions(), 1);
        ASSERT_EQ(log.s_lines.size(), 1u);
        EXPECT_NE(log.s_lines[0].find(c.logged), std::string::npos) << log.s_lines[0];
    }
    // The tables name no companion program: switched on, it is logged, not tried.
    MonitorLogCapture log;
    EXPECT_EQ(kx::RunInsertActions(), 1);
    ASSERT_EQ(log.s_lines.size(), 1u);
    EXPECT_NE(log.s_lines[0].find("none is named"), std::string::npos);
}

TEST(DeviceMonitorThread, FollowsInsertionAndRemovalWhileTheListIsRead) {
    World w;
    ASSERT_TRUE(w.monitor.EnsureReady());
    ASSERT_TRUE(w.monitor.StartMonitorThread());
    const std::string token = w.sim.makeToken("a.tok");
    ASSERT_FALSE(token.empty());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(w.sim.insert(token, R2));
        // The user-interface side keeps asking while the thread works; the spin
        // bound only keeps a broken build from hanging.
        int spins = 0;
        while (!w.events.waitForTail({1}, std::chrono::milliseconds(10))) {
            w.monitor.CurrentDevice();
            w.monitor.IsCertListStale();
            ASSERT_LE(w.monitor.DeviceCount(), 1);
            ASSERT_LT(++spins, 2000);
        }
        EXPECT_EQ(w.readers(), (Names{R2}));
        ASSERT_TRUE(w.sim.remove(R2));
        ASSERT_TRUE(w.events.waitForTail({9}));
        EXPECT_EQ(w.monitor.DeviceCount(), 0);
    }
    w.stopThread();
}

TEST(DeviceMonitorThread, UnknownEventCodeAsksThePromptThenRebuildsTheList) {
    World w;
    w.plug("a.tok", R0);
    ASSERT_TRUE(w.monitor.EnsureReady());
    const TK_HANDLE before = w.monitor.Devices()[0].handle;
    constexpr uint32_t kPromptShown = 1000;
    w.monitor.SetUnknownEventPrompt([&w] { w.events.record(kPromptShown); });
    w.events.clear();

    ASSERT_TRUE(w.monitor.StartMonitorThread());
    ASSERT_EQ(SimHarness::tksim({"event", R0, "3"}), 0);
    ASSERT_TRUE(w.events.waitForTail({kPromptShown, 0}));
    ASSERT_EQ(w.monitor.DeviceCount(), 1);
    EXPECT_NE(w.monitor.Devices()[0].handle, before);
    w.stopThread();
}

TEST(DeviceMonitorSingleton, RetriesTheFirstEnumerationUntilItSucceeds) {
    SimHarness sim;
    const std::string token = sim.makeToken("a.tok");
    ASSERT_TRUE(sim.insert(token, R0));
    ASSERT_TRUE(sim.setFault(token, "fail.TK_GetDevState", "0x88000001"));

    DeviceMonitor& monitor = kx::GetDeviceMonitor(nullptr);
    EXPECT_FALSE(monitor.monitorReady);
    EXPECT_EQ(monitor.lastPage, -1);
    EXPECT_EQ(monitor.cspName(), "Marlo Cryptographic Service Provider");

    ASSERT_TRUE(sim.setFault(token, "fail.TK_GetDevState", "0"));
    EXPECT_EQ(&kx::GetDeviceMonitor(nullptr), &monitor);
    EXPECT_TRUE(monitor.monitorReady);
    EXPECT_EQ(monitor.DeviceCount(), 1);
}

} // namespace
