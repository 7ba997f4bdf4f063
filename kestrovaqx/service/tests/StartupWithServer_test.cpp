// The service and its management server, end to end: the scripted server on
// 127.0.0.1 named in the service key, one adapter, a manual clock. The service's
// modules are process-wide and keep the state root of their first start-up, which
// the module test of ServiceStartup_test.cpp checks: this program runs it first.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/CryptoHelper.h"
#include "common/LoggerManager.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/communication/NetworkService.h"
#include "kestrovaqx/communication/testsupport/ScriptedServer.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ProfileTaskSettings.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/ConnectMsgs.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/PowerMsgs.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/monitoring/MonitorAndStoreMgr.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"
#include "pelluvin/messages/VersionMsgs.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/identity/Security.h"
#include "platform/machine/ADSystemInfo.h"
#include "platform/machine/testsupport/FakeMachine.h"
#include "platform/power/PowerSchemeStore.h"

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

// The server's profile: one scheme ("Office hours", id 7) made current by a task
// at midnight every day.
void SendProfile(commtest::ScriptedServer& server)
{
    CSetProfile2Msg profile;
    profile.ProfileId = 501;
    profile.Description = u"Office";
    profile.Enforce = true;
    ProfileSchemeBytes scheme{};
    scheme[0] = 7;
    const std::u16string name = u"Office hours";
    for (std::size_t i = 0; i < name.size(); ++i) scheme[4 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    scheme[68] = 0x58; // mains standby after 600 seconds
    scheme[69] = 0x02;
    profile.Schemes = {scheme};
    ProfileTaskSettings task;
    task.Kind = ProfileTaskSettings::SetScheme;
    task.SchemeId = 7;
    task.DaysOfWeek = 127;
    profile.Tasks = {task};
    server.Send(profile);
}

// Received frames of the types, from the index on.
std::vector<std::int32_t> TypesFrom(const commtest::ScriptedServer& server, std::size_t start,
                                    std::initializer_list<std::int32_t> wanted)
{
    std::vector<std::int32_t> types;
    const auto frames = server.Received();
    for (std::size_t i = start; i < frames.size(); ++i)
        if (std::find(wanted.begin(), wanted.end(), frames[i].type) != wanted.end()) types.push_back(frames[i].type);
    return types;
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
    // The process's properties are loaded once: after an earlier test of this
    // program they name that test's folders, which the start-up would make anew
    // once that test's root is gone.
    CPropertyService::GetInstance().Load(u"KestrovaQX");
    // The process-wide helpers (the registry's watcher, the thread reaper) start
    // with a first run and stay; the service's own threads must not. The start-up's
    // coordinator keeps the clock of its first run: the system clock, as for the
    // other tests of this program.
    ASSERT_EQ(CKestrovaQXStartup::Startup(), S_OK);
    CKestrovaQXStartup::Shutdown();
    const std::size_t threadsBefore = ThreadCount();
    // Run as a whole program, the module test starts the service first: its
    // process-wide modules (the event store, the power utilities' own settings)
    // then keep that test's state root, and what they hold is not checked here.
    std::u16string subgroup;
    const bool setUpHere = plat::PowerReadFriendlyName(nullptr, &CVistaPowerSchemeUtils::kKestrovaSubgroup, nullptr,
                                                       &subgroup) == ERROR_SUCCESS;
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

    // The server's settings and configuration; the ping after them is answered
    // once the event pump has handled them all.
    const std::uint64_t noticesBefore = CStateChangeMgr::GetInstance().NoticesApplied().Value();
    SendProfile(server);
    CSetMonitorSettings2Msg monitor;
    monitor.SettingsId = 502;
    monitor.Enabled = true;
    monitor.Record.SendLogsToServer = 1;
    monitor.Record.EnableUserActivity = 1;
    monitor.Record.EnableHourlyDetail = 1;
    server.Send(monitor);
    CSetTraceLogSettingsMsg traceLog;
    traceLog.SettingsId = 503;
    traceLog.Record = {503, 3, 131072, 4};
    server.Send(traceLog);
    CClientConfigurationMsg configuration;
    const std::string document = "<ClientConfiguration><Scripts><Script Name=\"nightly save\">WScript.Echo(1)</Script>"
                                 "</Scripts></ClientConfiguration>";
    configuration.SetUncompressed(std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
    server.Send(configuration);
    CPingMsg ping;
    server.Send(ping);
    ASSERT_TRUE(server.Await([](const auto& received, int, int) {
        return std::any_of(received.begin(), received.end(), [](const auto& f) { return f.type == 44; });
    }));
    const std::string configDir = plat::Utf16ToUtf8(CClientConfigMgr::GetInstance().GetConfigDir());
    EXPECT_TRUE(std::filesystem::exists(configDir + "/ServerConfig.xml")) << configDir;
    const std::string script = plat::Utf16ToUtf8(CPropertyService::GetInstance().GetScriptsDir()) + "/" +
                               plat::Utf16ToUtf8(CCryptoHelper().HashString(u"nightly save"));
    EXPECT_TRUE(std::filesystem::exists(script)) << script;
    {
        std::int32_t level = 0, size = 0, count = 0;
        CLoggerManager::GetInstance().GetLogSettings(level, size, count);
        EXPECT_EQ(level, 3);
        EXPECT_EQ(size, 131072);
        EXPECT_EQ(count, 4);
    }
    // The state-change manager enforces the profile on its own thread; notices
    // posted before it (a scheme change seen by the monitor) may come first.
    const auto activeScheme = [] {
        GUID active{};
        std::u16string name;
        if (plat::PowerGetActiveScheme(&active) == ERROR_SUCCESS)
            plat::PowerReadFriendlyName(&active, nullptr, nullptr, &name);
        return name;
    };
    if (setUpHere) {
        bool enforced = false;
        for (std::uint64_t notice = noticesBefore + 1; !(enforced = activeScheme() == u"Office hours"); ++notice)
            if (!CStateChangeMgr::GetInstance().NoticesApplied().AwaitAtLeast(notice, plat::testing::kHangGuard)) break;
        EXPECT_TRUE(enforced) << plat::Utf16ToUtf8(activeScheme());
    }

    // The server goes away and comes back on its port; the client waits out its
    // back-off, and the clock moves past it once the connection thread has fixed
    // that wait's deadline.
    const auto& delays = CNetworkService::GetInstance().Communication().ClockWaits(
        CKestrova4Communication::ClockWait::Delay);
    const std::uint64_t delaysBefore = delays.Value();
    server.Stop();
    ASSERT_TRUE(log->AwaitContains("Retrying to connect to server in 2000 milliseconds"));
    ASSERT_TRUE(delays.AwaitAtLeast(delaysBefore + 1, plat::testing::kHangGuard));
    server.Restart();
    clock.AdvanceSeconds(2);
    ASSERT_TRUE(server.AwaitConnections(2));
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
    // The connect message carries the server's settings' ids.
    for (const auto& frame : server.Received()) {
        if (frame.connection != 2 || frame.type != CClientConnect4Msg::kType) continue;
        CClientConnect4Msg connect;
        connect.Deserialize(static_cast<std::int32_t>(frame.body.size()), frame.body.data());
        ASSERT_EQ(connect.Statuses.size(), 4u);
        EXPECT_EQ(connect.Statuses[0].SettingsId, 501);
        EXPECT_EQ(connect.Statuses[1].SettingsId, 502);
        EXPECT_EQ(connect.Statuses[2].SettingsId, 503);
    }

    if (setUpHere) {
        // An hour of monitoring, committed as the monitor does.
        clock.AdvanceSeconds(3700);
        CEventStore::GetInstance().CommitEventStates(CTimeStamp());
    }

    // The monitoring manager's daily task.
    CMonitorAndStoreMgr::GetInstance().DoIt();
    ASSERT_TRUE(server.AwaitFrames(registered + 1));
    EXPECT_EQ(server.Received().back().type, 8);

    if (setUpHere) {
        // The server asks for the data: the store's records in the upload's order,
        // each kind's commit point saved; asked again, nothing new goes out.
        const std::size_t announced = server.Received().size();
        CEventStore& store = CEventStore::GetInstance();
        auto points = [&store] {
            std::vector<std::pair<std::int64_t, std::int64_t>> reached;
            for (std::int32_t id : {ExceptionCommit, StateRollupCommit, UserStateCommit, AllNonUserStateCommit}) {
                const CCommitPoint point = store.LoadCommitPoint(id);
                reached.emplace_back(point.GetHighSequenceNumber(), point.GetEndTime().Seconds);
            }
            return reached;
        };
        const auto pointsBefore = points();
        CGetUnsentLogsMsg getLogs;
        server.Send(getLogs);
        server.Send(ping);
        ASSERT_TRUE(server.Await([&](const auto& received, int, int) {
            return received.size() > announced && received.back().type == 44;
        }));
        EXPECT_EQ(TypesFrom(server, announced, {24, 31, 25, 49}), (std::vector<std::int32_t>{24, 31, 25, 49}));
        const auto pointsAfter = points();
        for (std::size_t i = 0; i < pointsAfter.size(); ++i) EXPECT_NE(pointsAfter[i], pointsBefore[i]) << i;
        const std::size_t uploaded = server.Received().size();
        server.Send(getLogs);
        server.Send(ping);
        ASSERT_TRUE(server.Await([&](const auto& received, int, int) {
            return received.size() > uploaded && received.back().type == 44;
        }));
        EXPECT_TRUE(TypesFrom(server, uploaded, {24, 31, 25, 49}).empty());
        EXPECT_EQ(points(), pointsAfter);
    }

    CKestrovaQXStartup::Shutdown();
    // No thread of the service stays; a helper of the warm-up run may have ended
    // meanwhile (seen under the thread sanitizer), so fewer is fine.
    EXPECT_LE(ThreadCount(), threadsBefore);
}

} // namespace
