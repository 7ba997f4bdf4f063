// The service and its management server, end to end: the scripted server on
// 127.0.0.1 named in the service key, one adapter, a manual clock. The service's
// modules are process-wide and keep the state root of their first start-up, which
// the module test of ServiceStartup_test.cpp checks: this program runs it first.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/communication/NetworkService.h"
#include "kestrovaqx/communication/testsupport/ScriptedServer.h"
#include "kestrovaqx/monitoring/MonitorAndStoreMgr.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "pelluvin/messages/VersionMsgs.h"
#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/identity/Security.h"
#include "platform/machine/ADSystemInfo.h"
#include "platform/machine/testsupport/FakeMachine.h"

namespace {

using namespace std::chrono_literals;

class FixedRandom final : public plat::IRandom {
public:
    // A base delay of 2000 ms.
    std::uint32_t Next() override { return 1000; }
};

// A machine folder with one Ethernet adapter, eno1.
std::string OneAdapterMachine(const testsupport::ScopedStateRoot& root)
{
    const std::filesystem::path net = root.Join("machine/sys/class/net/eno1");
    std::filesystem::create_directories(net / "device");
    const std::pair<const char*, const char*> files[] = {
        {"ifindex", "2\n"}, {"address", "00:1a:2b:3c:4d:5e\n"}, {"type", "1\n"}, {"device/uevent", "DRIVER=igb\n"}};
    for (const auto& [name, text] : files) std::ofstream(net / name) << text;
    return root.Join("machine");
}

std::size_t ThreadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

class StartupWithServer : public ::testing::Test {
protected:
    StartupWithServer()
        : machine(OneAdapterMachine(root), {plat::testing::Ipv4("eno1", {192, 168, 1, 20}, {255, 255, 255, 0})})
    {
    }
    ~StartupWithServer() override
    {
        plat::SetRandom(nullptr);
        plat::SetClock(nullptr);
        plat::sec::SetProcessTable(nullptr);
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedLogCapture log;
    plat::testing::ScopedMachine machine;
    plat::ManualClock clock;
    FixedRandom random;
    commtest::ScriptedServer server;
};

TEST_F(StartupWithServer, ConnectsRegistersReconnectsAfterTheBackOffAndAnnouncesTheDay)
{
    {
        plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_READ | KEY_WRITE);
        SetRegistryWSTR(key, u"InstallDir", plat::Utf8ToUtf16(root.Join("install")));
        SetRegistryWSTR(key, u"DataDir", plat::Utf8ToUtf16(root.Join("Data/")));
        SetRegistryWSTR(key, u"LogDir", plat::Utf8ToUtf16(root.Join("Logs/")));
        SetRegistryDWORD(key, u"ConfigSource", 0);
        // A domain member, so that the client information goes out without the
        // directory's retries.
        plat::RegKey membership;
        ASSERT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, plat::kADSystemInfoKey, 0, KEY_ALL_ACCESS, membership.Put(),
                                       nullptr),
                  ERROR_SUCCESS);
        SetRegistryWSTR(membership, u"ComputerName", u"CN=PC1,DC=kestrova,DC=example");
    }
    // The process-wide helpers (the registry's watcher, the thread reaper) start
    // with a first run and stay; the service's own threads must not. The start-up's
    // coordinator keeps the clock of its first run: the system clock, as for the
    // other tests of this program.
    ASSERT_EQ(CKestrovaQXStartup::Startup(), S_OK);
    CKestrovaQXStartup::Shutdown();
    const std::size_t threadsBefore = ThreadCount();
    plat::SetClock(&clock);
    plat::SetRandom(&random);
    {
        plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_READ | KEY_WRITE);
        SetRegistryWSTR(key, u"ServerName", u"127.0.0.1");
        SetRegistryDWORD(key, u"ServerPort", server.Port());
    }
    CServerVersionMsg version;
    version.SetVersion({5, 0, 0, 0, 274});
    server.Reply(CClientVersionMsg::kType, version);

    ASSERT_EQ(CKestrovaQXStartup::Startup(), S_OK);
    ASSERT_TRUE(server.AwaitFrames(3));
    ASSERT_TRUE(log->AwaitContains("Successfully completed connection sequence."));
    EXPECT_EQ(server.ReceivedTypes()[0], 36);
    EXPECT_EQ(server.ReceivedTypes()[1], 34);
    EXPECT_EQ(server.ReceivedTypes()[2], 42);

    // The server goes away and comes back on its port; the client waits out its
    // back-off (the other modules' waits share the clock, so it is stepped until
    // the client's delay has passed).
    server.Stop();
    ASSERT_TRUE(log->AwaitContains("Retrying to connect to server in 2000 milliseconds"));
    server.Restart();
    bool reconnected = false;
    for (int step = 0; step < 20 && !reconnected; ++step) {
        clock.AdvanceSeconds(2);
        reconnected = server.AwaitConnections(2, 250ms);
    }
    ASSERT_TRUE(reconnected);
    ASSERT_TRUE(log->AwaitContains("Successfully completed connection sequence.", 2));
    // Sent before the sequence is said complete; the server may still be reading.
    ASSERT_TRUE(server.Await([](const auto& received, int, int) {
        return std::count_if(received.begin(), received.end(), [](const auto& f) { return f.connection == 2; }) >= 3;
    }));
    const std::size_t registered = server.Received().size();
    std::vector<std::int32_t> second;
    for (const auto& frame : server.Received())
        if (frame.connection == 2) second.push_back(frame.type);
    EXPECT_EQ(second[0], 36);
    EXPECT_EQ(second[1], 34);
    EXPECT_EQ(second[2], 42);

    // The monitoring manager's daily task.
    CMonitorAndStoreMgr::GetInstance().DoIt();
    ASSERT_TRUE(server.AwaitFrames(registered + 1));
    EXPECT_EQ(server.Received().back().type, 8);

    CKestrovaQXStartup::Shutdown();
    // No thread of the service stays; a helper of the warm-up run may have ended
    // meanwhile (seen under the thread sanitizer), so fewer is fine.
    EXPECT_LE(ThreadCount(), threadsBefore);
}

} // namespace
