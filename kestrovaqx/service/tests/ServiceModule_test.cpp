#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "platform/base/HangGuard.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/registry/Registry.h"

namespace {

class RecordingNotices : public IServiceNotices {
public:
    HRESULT Startup() override
    {
        calls.push_back("startup");
        started.set_value();
        return startupResult;
    }
    void Shutdown() override { calls.push_back("shutdown"); }
    void OnShutdown() override { calls.push_back("onshutdown"); }
    void OnWake() override { calls.push_back("wake"); }
    void OnSleep() override { calls.push_back("sleep"); }
    void ProcessPowerBroadcast(DWORD eventType, void*) override
    {
        calls.push_back("monitor " + std::to_string(eventType));
        if (monitorThrows) throw std::runtime_error("monitor failed");
    }
    void OnDisplayStateChange(std::int32_t state) override { calls.push_back("display " + std::to_string(state)); }

    std::vector<std::string> Take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    HRESULT startupResult = S_OK;
    bool monitorThrows = false;
    std::promise<void> started;
};

class ServiceModuleTest : public ::testing::Test {
protected:
    ServiceModuleTest() : m_module(m_notices) {}

    bool StopEventSet() { return plat::sync::WaitForSingleObject(m_module.GetStopEvent(), 0) == plat::sync::WAIT_OBJECT_0; }

    testsupport::ScopedStateRoot m_root;
    testsupport::ScopedLogCapture m_log;
    RecordingNotices m_notices;
    CServiceModule m_module;
};

// A POWERBROADCAST_SETTING with one byte of data, as the dispatcher builds it.
struct Setting {
    explicit Setting(const GUID& guid, BYTE value, DWORD length = 1)
    {
        setting.PowerSetting = guid;
        setting.DataLength = length;
        setting.Data[0] = value;
    }
    POWERBROADCAST_SETTING setting;
};

TEST(ServiceSwitch, ParsesTheWholeRestOfTheLine)
{
    const std::pair<std::u16string_view, EServiceSwitch> cases[] = {
        {u"-RegServer", EServiceSwitch::RegServer},
        {u"/regserver", EServiceSwitch::RegServer},
        {u"-REGSERVER", EServiceSwitch::RegServer},
        {u"/Service", EServiceSwitch::Service},
        {u"-UnregServer", EServiceSwitch::UnregServer},
        {u"/start", EServiceSwitch::Start},
        {u"", EServiceSwitch::None},
        {u"RegServer", EServiceSwitch::None},          // no '-' or '/'
        {u"-RegServer now", EServiceSwitch::None},     // a word behind the switch
        {u"-Reg", EServiceSwitch::None},               // unknown switch
        {u"-Frobnicate", EServiceSwitch::None},
        {u"-x /Start", EServiceSwitch::Start},         // the first switch that is whole
        {u"--RegServer", EServiceSwitch::RegServer},   // the scan goes on to the second hyphen
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(ParseServiceSwitch(line), expected) << std::string(line.begin(), line.end());
}

TEST_F(ServiceModuleTest, SetStatusRules)
{
    struct Case {
        DWORD state, checkPoint, waitHint;
        DWORD storedCheckPoint, storedWaitHint;
        bool warns;
    };
    const Case cases[] = {
        {SERVICE_START_PENDING, 1, 120000, 1, 120000, false},
        {SERVICE_START_PENDING, 12345, 12345, 1, 120000, false}, // 12345 keeps the stored values
        {SERVICE_STOP_PENDING, 0, 5000, 0, 5000, true},          // pending without a check point
        {SERVICE_STOP_PENDING, 3, 0, 3, 0, true},                 // pending without a hint
        {SERVICE_RUNNING, 7, 7, 0, 0, false},                     // settled states clear both
        {SERVICE_STOP_PENDING, 2, 12345, 2, 0, false},
        {SERVICE_PAUSED, 12345, 12345, 0, 0, false},
        {SERVICE_STOPPED, 9, 9, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        m_log->Clear();
        m_module.SetStatus(c.state, c.checkPoint, c.waitHint);
        const SERVICE_STATUS status = m_module.GetStatus();
        EXPECT_EQ(status.dwCurrentState, c.state);
        EXPECT_EQ(status.dwCheckPoint, c.storedCheckPoint);
        EXPECT_EQ(status.dwWaitHint, c.storedWaitHint);
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        EXPECT_EQ(status.dwControlsAccepted, 0x45u);
        EXPECT_EQ(m_log->Contains("Pending service statuses require a hint and checkpoint"), c.warns);
    }
}

TEST_F(ServiceModuleTest, ControlHandlerTable)
{
    ASSERT_TRUE(m_module.CreateStopEvent());
    struct Case {
        DWORD control;
        DWORD result;
        std::vector<std::string> notices;
        bool setsStopEvent;
    };
    const Case cases[] = {
        {SERVICE_CONTROL_INTERROGATE, 0, {}, false},
        {SERVICE_CONTROL_STOP, 0, {}, true},
        {SERVICE_CONTROL_INTERROGATE, 0, {}, false}, // answered while stopping
        {SERVICE_CONTROL_STOP, 0, {}, false},        // a repeated stop is ignored
        {SERVICE_CONTROL_SHUTDOWN, 0, {"onshutdown"}, true},
        {SERVICE_CONTROL_SHUTDOWN, 0, {}, false},    // so is a repeated shutdown
        {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, {}, false},
        {200, ERROR_CALL_NOT_IMPLEMENTED, {}, false},
        {SERVICE_CONTROL_POWEREVENT, 0, {"sleep", "monitor 4"}, false}, // PBT_APMSUSPEND
        {SERVICE_CONTROL_STOP, 0, {}, true},         // the last was a shutdown: a stop counts again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(m_module.Handler(c.control, PBT_APMSUSPEND, nullptr), c.result);
        EXPECT_EQ(m_notices.Take(), c.notices);
        EXPECT_EQ(StopEventSet(), c.setsStopEvent);
    }
    const SERVICE_STATUS status = m_module.GetStatus();
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, 5000u);
    EXPECT_TRUE(m_log->Contains("Received invalid service control request: 2"));
    EXPECT_TRUE(m_log->Contains("Received invalid service control request: 200"));
    EXPECT_TRUE(m_log->Contains("Got SERVICE_CONTROL_SHUTDOWN message."));
}

TEST_F(ServiceModuleTest, PowerEventTable)
{
    Setting off(GUID_MONITOR_POWER_ON, 0), on(GUID_MONITOR_POWER_ON, 1), odd(GUID_MONITOR_POWER_ON, 2),
        empty(GUID_MONITOR_POWER_ON, 0, 0), source(GUID_ACDC_POWER_SOURCE, 1);
    struct Case {
        DWORD eventType;
        void* data;
        std::vector<std::string> notices;
        std::string log; // empty: nothing of the table is logged
    };
    const std::string monitorOn = "Received WM_POWERBROADCAST (via service handler) for ";
    const Case cases[] = {
        {PBT_APMQUERYSUSPEND, nullptr, {"monitor 0"}, "Received a query suspend message."},
        {PBT_APMSUSPEND, nullptr, {"sleep", "monitor 4"}, "Received a suspend message."},
        {PBT_APMRESUMECRITICAL, nullptr, {"wake", "monitor 6"}, "Received a wake message"},
        {PBT_APMRESUMESUSPEND, nullptr, {"wake", "monitor 7"}, "Received a wake message"},
        {PBT_APMRESUMEAUTOMATIC, nullptr, {"wake", "monitor 18"}, "Received a wake message"},
        {PBT_APMPOWERSTATUSCHANGE, nullptr, {"monitor 10"}, ""},
        {PBT_POWERSETTINGCHANGE, nullptr, {"monitor 32787"}, "We were passed a NULL POWERBROADCAST_SETTING pointer."},
        {PBT_POWERSETTINGCHANGE, &off.setting, {"display 1", "monitor 32787"}, monitorOn + "MONITOR_OFF."},
        {PBT_POWERSETTINGCHANGE, &on.setting, {"display 4", "monitor 32787"}, monitorOn + "MONITOR_ON."},
        {PBT_POWERSETTINGCHANGE, &odd.setting, {"monitor 32787"},
         monitorOn + "GUID_MONITOR_POWER_ON with unexpected data of 2."},
        {PBT_POWERSETTINGCHANGE, &empty.setting, {"monitor 32787"},
         monitorOn + "GUID_MONITOR_POWER_ON with unexpected data of 4294967295."},
        {PBT_POWERSETTINGCHANGE, &source.setting, {"monitor 32787"}, monitorOn + "5d3e9a59-e9d5-4b00-a6bd-ff34ff516548"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventType);
        m_log->Clear();
        EXPECT_EQ(m_module.Handler(SERVICE_CONTROL_POWEREVENT, c.eventType, c.data), 0u);
        EXPECT_EQ(m_notices.Take(), c.notices);
        if (!c.log.empty()) {
            EXPECT_TRUE(m_log->Contains(c.log)) << c.log;
        }
    }

    // A failing monitor is logged; the handler still answers.
    m_notices.monitorThrows = true;
    m_log->Clear();
    EXPECT_EQ(m_module.Handler(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr), 0u);
    EXPECT_TRUE(m_log->Contains("Unexpected error while processing a Windows POWEREVENT"));
}

TEST_F(ServiceModuleTest, RegistrationInstallsAndUnregistrationRemoves)
{
    // Not registered: the program stops with the registry's code.
    EXPECT_EQ(m_module.Main(u""), static_cast<int>(ERROR_FILE_NOT_FOUND));

    EXPECT_EQ(m_module.Main(u"/regserver"), 0);
    plat::RegKey appId;
    ASSERT_EQ(appId.Open(HKEY_CLASSES_ROOT, CServiceModule::kAppIdKey, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(GetRegistryWSTR(appId, u"", u""), u"KestrovaQX");
    EXPECT_EQ(GetRegistryWSTR(appId, u"LocalService", u""), u"KestrovaQX");
    EXPECT_EQ(GetRegistryWSTR(appId, u"ServiceParameters", u""), u"-Service");
    plat::RegKey exe;
    ASSERT_EQ(exe.Open(HKEY_CLASSES_ROOT, CServiceModule::kAppIdExeKey, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(GetRegistryWSTR(exe, u"AppID", u""), u"{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}");
    EXPECT_TRUE(m_module.IsInstalled());

    SC_HANDLE manager = plat::OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    SC_HANDLE service = plat::OpenService(manager, u"KestrovaQX", SERVICE_QUERY_CONFIG);
    QUERY_SERVICE_CONFIG config;
    ASSERT_TRUE(plat::QueryServiceConfig(service, &config));
    EXPECT_EQ(config.dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(config.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.lpDisplayName, u"Quorlan Kestrova Client");
    EXPECT_EQ(config.lpDependencies, std::vector<std::u16string>{u"RPCSS"});
    plat::CloseServiceHandle(service);
    plat::CloseServiceHandle(manager);
    plat::RegKey serviceKey;
    ASSERT_EQ(serviceKey.Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\KestrovaQX", KEY_READ),
              ERROR_SUCCESS);
    EXPECT_EQ(GetRegistryWSTR(serviceKey, u"Description", u""),
              u"Enforces power management policies and monitors power states");
    // Registering again changes nothing.
    EXPECT_EQ(m_module.Main(u"-Service"), 0);
    EXPECT_TRUE(m_module.IsInstalled());

    EXPECT_EQ(m_module.Main(u"-UnregServer"), 0);
    EXPECT_FALSE(m_module.IsInstalled());
    plat::RegKey gone;
    EXPECT_EQ(gone.Open(HKEY_CLASSES_ROOT, CServiceModule::kAppIdKey, KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(gone.Open(HKEY_CLASSES_ROOT, CServiceModule::kAppIdExeKey, KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(gone.Open(HKEY_CLASSES_ROOT, u"AppID", KEY_READ), ERROR_SUCCESS); // never removed
}

TEST_F(ServiceModuleTest, SecondInstanceExitsAtOnceAndStartWaitIsADword)
{
    ASSERT_EQ(m_module.Main(u"-RegServer"), 0);
    plat::sync::UniqueHandle first(plat::sync::CreateMutex(CServiceModule::kMutexName));
    ASSERT_TRUE(first);

    plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_READ | KEY_WRITE);
    SetRegistryWSTR(key, u"ServiceStartWait", u"5000"); // text: ignored
    EXPECT_EQ(m_module.Main(u""), 1);
    EXPECT_TRUE(m_module.IsService());
    EXPECT_EQ(m_module.GetStartWait(), 120000u);
    SetRegistryDWORD(key, u"ServiceStartWait", 60000);
    EXPECT_EQ(m_module.Main(u""), 1);
    EXPECT_EQ(m_module.GetStartWait(), 60000u);
    EXPECT_TRUE(m_notices.Take().empty()); // nothing was started
}

TEST_F(ServiceModuleTest, PlainProgramRunsUntilAnUnregistrationSetsTheStopEvent)
{
    m_module.SetServiceMode(false);
    auto started = m_notices.started.get_future();
    std::thread run([&] { m_module.Run(); });
    ASSERT_EQ(started.wait_for(plat::testing::kHangGuard), std::future_status::ready);
    // What another instance's registration does while no service is installed.
    RecordingNotices otherNotices;
    CServiceModule other(otherNotices);
    EXPECT_TRUE(other.Uninstall());
    run.join();
    EXPECT_EQ(m_notices.Take(), (std::vector<std::string>{"startup", "shutdown"}));
    EXPECT_EQ(m_module.GetStatus().dwCurrentState, SERVICE_STOPPED); // plain mode reports nothing
    EXPECT_TRUE(m_log->Contains("Kestrova Client service started"));
}

TEST_F(ServiceModuleTest, FailedStartupEndsTheRunWithoutShutdown)
{
    m_notices.startupResult = E_FAIL;
    m_module.Run();
    EXPECT_EQ(m_notices.Take(), std::vector<std::string>{"startup"});
    EXPECT_TRUE(m_log->Contains("CKestrovaQXStartup::Startup failed, error = 0x80004005"));
    // The stop event went with the run: a new run can create it again.
    EXPECT_TRUE(m_module.CreateStopEvent());
}

// What the program writes to standard error while it lives.
class CaptureStderr {
public:
    CaptureStderr() : m_old(std::cerr.rdbuf(m_text.rdbuf())) {}
    ~CaptureStderr() { std::cerr.rdbuf(m_old); }
    std::string Text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

TEST_F(ServiceModuleTest, StartFailuresNameTheirCauseAndWhere)
{
    const std::string hive = plat::RegHivePath();
    struct Case {
        const char* name;
        DWORD code;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no registration", ERROR_FILE_NOT_FOUND, "kestrovaqx: not registered (2); run it with -RegServer first"},
        {"damaged hive", ERROR_REGISTRY_CORRUPT,
         "kestrovaqx: cannot read the service registration from " + hive + ": The registry is corrupted."},
        {"read-only state root", ERROR_WRITE_PROTECT,
         "kestrovaqx: cannot read the service registration from " + hive + ": The media is write protected. (19)"},
        {"full disk", ERROR_DISK_FULL,
         "kestrovaqx: cannot read the service registration from " + hive +
             ": There is not enough space on the disk. (112)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::RegInjectFailure(plat::RegOp::Open, static_cast<LONG>(c.code), u"AppID");
        CaptureStderr err;
        EXPECT_EQ(m_module.Main(u""), static_cast<int>(c.code));
        EXPECT_NE(err.Text().find(c.expected), std::string::npos) << err.Text();
        if (c.code != ERROR_FILE_NOT_FOUND) {
            EXPECT_EQ(err.Text().find("not registered"), std::string::npos);
        }
        plat::RegClearInjectedFailures();
    }

    // A registration that cannot be written says so instead of ending silently.
    plat::RegInjectFailure(plat::RegOp::Create, static_cast<LONG>(ERROR_REGISTRY_CORRUPT), {}, -1);
    CaptureStderr err;
    EXPECT_TRUE(FAILED(m_module.Main(u"-RegServer")));
    EXPECT_NE(err.Text().find("kestrovaqx: could not register the service in " + hive + ": The registry is corrupted."),
              std::string::npos)
        << err.Text();
    plat::RegClearInjectedFailures();
}

// The registry answers with a code only; the line names the file it refused,
// not the hive beside it.
TEST_F(ServiceModuleTest, ARefusedSideFileOfTheHiveIsNamed)
{
    plat::testing::HostileFiles hostile;
    for (const char* suffix : {"-wal", "-journal"}) {
        for (const plat::testing::Hostile kind : plat::testing::kHostileButSize) {
            SCOPED_TRACE(std::string(suffix) + ": " + plat::testing::HostileName(kind));
            // A root of its own: the hive of the fixture's root is open already.
            testsupport::ScopedStateRoot root;
            const std::string side = plat::RegHivePath() + suffix;
            hostile.Put(side, kind);
            CaptureStderr err;
            EXPECT_NE(m_module.Main(u""), 0);
            EXPECT_NE(err.Text().find("kestrovaqx: cannot read the service registration from " + side + ": "),
                      std::string::npos)
                << err.Text();
            EXPECT_TRUE(hostile.StillThere(side, kind));
        }
    }
    EXPECT_TRUE(hostile.OutsideUntouched());
}

} // namespace

namespace {

TEST(ServicePlatformLog, ThePlatformsLinesReachItsLoggerAtTheirLevel)
{
    testsupport::ScopedLogCapture log(qxlog::kPlatformLoggerName);
    plat::SetPlatformLogSink(qxlog::LogPlatformLine);
    const struct {
        plat::PlatformLogLevel level;
        const char* expected;
    } cases[] = {
        {plat::PlatformLogLevel::Debug, "DEBUG"},
        {plat::PlatformLogLevel::Info, "INFO"},
        {plat::PlatformLogLevel::Warning, "WARN"},
        {plat::PlatformLogLevel::Error, "ERROR"},
    };
    for (const auto& c : cases) plat::PlatformLog(c.level, std::string("Refused /x: owned by uid 7 ") + c.expected);
    plat::SetPlatformLogSink(nullptr);
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].logger, qxlog::kPlatformLoggerName);
        EXPECT_EQ(lines[i].level, cases[i].expected);
        EXPECT_EQ(lines[i].message, std::string("Refused /x: owned by uid 7 ") + cases[i].expected);
    }
}

} // namespace
