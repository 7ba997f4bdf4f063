// The service's own modules started and stopped in a fresh state root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "common/Impersonation.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/StoredEvents.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/monitoring/UserActivityMonitor.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/Security.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/scm/Scm.h"
#include "platform/session/Session.h"
#include "platform/taskscheduler/TaskScheduler.h"

namespace {

bool ScheduleServiceRuns()
{
    SC_HANDLE manager = plat::OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    SC_HANDLE service = plat::OpenService(manager, plat::kTaskSchedulerServiceName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status;
    const bool running = service && plat::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    plat::CloseServiceHandle(service);
    plat::CloseServiceHandle(manager);
    return running;
}

// The service's folders inside the state root; the service key stays open for more.
plat::RegKey PointTheServiceAt(const testsupport::ScopedStateRoot& root)
{
    plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_READ | KEY_WRITE);
    SetRegistryWSTR(key, u"InstallDir", plat::Utf8ToUtf16(root.Join("install")));
    SetRegistryWSTR(key, u"DataDir", plat::Utf8ToUtf16(root.Join("Data/")));
    SetRegistryWSTR(key, u"LogDir", plat::Utf8ToUtf16(root.Join("Logs/")));
    SetRegistryDWORD(key, u"ConfigSource", 0);
    // The process's properties are loaded once: after an earlier test of this
    // program they name that test's folders, which its start-up would make anew
    // once that test's root is gone.
    CPropertyService::GetInstance().Load(u"KestrovaQX");
    return key;
}

class ServiceStartup : public ::testing::Test {
protected:
    // The start-up installs the machine's process table for the whole process.
    ~ServiceStartup() override { plat::sec::SetProcessTable(nullptr); }
    testsupport::ScopedStateRoot root;
    testsupport::ScopedLogCapture log;
};

TEST_F(ServiceStartup, ModulesStartRecordTheStorageAndStopInOrder)
{
    {
        plat::RegKey key = PointTheServiceAt(root);
        // Monitoring switched on by the legacy settings, as an installer would.
        plat::RegKey monitor;
        ASSERT_EQ(plat::RegCreateKeyEx(key.Get(), u"MonitorSettings", 0, KEY_READ | KEY_WRITE, monitor.Put(), nullptr),
                  ERROR_SUCCESS);
        SetRegistryDWORD(monitor, u"MonitorId", 1);
        SetRegistryDWORD(monitor, u"Enabled", 1);
    }

    ASSERT_EQ(CKestrovaQXStartup::Startup(), S_OK);
    std::u16string subgroup;
    const bool setUpHere = plat::PowerReadFriendlyName(nullptr, &CVistaPowerSchemeUtils::kKestrovaSubgroup, nullptr,
                                                       &subgroup) == ERROR_SUCCESS;
    EXPECT_TRUE(CKestrovaQXStartup::IsStarted());
    EXPECT_TRUE(ScheduleServiceRuns());
    const std::string store = root.Join("Data/EventStore.dat");

    // Events only queue while the monitor runs; its stop commits them.
    CKestrovaQXStartup::Shutdown();
    EXPECT_FALSE(ScheduleServiceRuns());
    // Run as a whole program after another test that started the service, the
    // process-wide event store keeps that test's state root: its records are
    // checked only where this test set the store up (each test runs alone in
    // the plain build).
    if (setUpHere) {
        const auto events = testsupport::StoredEvents(store);
        EXPECT_NE(std::find(events.begin(), events.end(), std::pair<int, int>{EventStorageStarted, CauseNone}),
                  events.end());
        EXPECT_NE(std::find(events.begin(), events.end(), std::pair<int, int>{EventStorageStopped, CauseServiceStop}),
                  events.end());
    }

    const auto messages = log->Messages();
    std::vector<std::string> order;
    for (const auto& message : messages)
        if (message.rfind("Starting the ", 0) == 0 || message.rfind("Stopping the ", 0) == 0) order.push_back(message);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "Starting the process table.", "Starting the culture and resources.",
                         "Starting the property service.", "Starting the scheduler.",
                         "Starting the configuration manager.", "Starting the input-service check.",
                         "Starting the session proxy.", "Starting the session polling.",
                         "Starting the state-change manager.", "Starting the monitoring and store manager.",
                         "Starting the settings listeners.", "Starting the configuration load.",
                         "Starting the usage prediction.", "Starting the measured-power host.",
                         "Starting the network service.", "Starting the keep-alive notice.",
                         "Starting the display-on-wake policy.", "Starting the background-thread owner.",
                         "Stopping the session polling.", "Stopping the usage prediction.",
                         "Stopping the configuration manager.", "Stopping the network service.",
                         "Stopping the session proxy.", "Stopping the state-change manager.",
                         "Stopping the monitoring and store manager.", "Stopping the measured-power host.",
                         "Stopping the scheduler.", "Stopping the background-thread owner."}));
}

TEST_F(ServiceStartup, TheConsoleUserIsTheOneTheStateRootLogsOn)
{
    PointTheServiceAt(root);
    ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{u"alice"}), ERROR_SUCCESS);
    // Before the start-up the process knows only itself: nobody is logged on.
    EXPECT_TRUE(CImpersonation::GetInstance().GetLoginUser().empty());

    ASSERT_EQ(CKestrovaQXStartup::Startup(), S_OK);
    const std::string alice = plat::Utf16ToUtf8(plat::sec::LocalDomainName()) + "\\alice";
    EXPECT_EQ(plat::Utf16ToUtf8(CImpersonation::GetInstance().GetLoginUser()), alice);
    // The rest of the table is the machine's own.
    auto self = plat::sec::GetProcessTable()->Find(plat::sec::GetCurrentProcessId());
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->imagePath.empty());

    // Logons and logoffs reach the running service.
    ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{}), ERROR_SUCCESS);
    EXPECT_TRUE(CImpersonation::GetInstance().GetLoginUser().empty());
    ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{u"bob"}), ERROR_SUCCESS);
    EXPECT_EQ(plat::Utf16ToUtf8(CImpersonation::GetInstance().GetLoginUser()),
              plat::Utf16ToUtf8(plat::sec::LocalDomainName()) + "\\bob");
    CKestrovaQXStartup::Shutdown();
}

// What the monitor counts as a person at the machine: each count restarts the
// idle timers and reaches the registered listeners.
class ActivityCount final : public IUserActivityListener {
public:
    void OnActivityDetected() override {}
    void OnUserActivity() override { ++counted; }
    std::atomic<int> counted{0};
};

// An active session of this process's user, listed from the machine's start.
plat::wts::SessionRecord UserSession(DWORD id)
{
    plat::wts::SessionRecord r;
    r.sessionId = id;
    r.state = plat::wts::WTSActive;
    r.userName = u"user" + plat::Utf8ToUtf16(std::to_string(id));
    r.domain = u"HOST";
    r.uid = ::geteuid();
    return r;
}

struct LogOnCase {
    const char* name;
    // How the service comes to know of a log-on, its sessions listing session 6 before.
    void (*logOn)(plat::wts::FakeSessionSource& sessions);
};
void PrintTo(const LogOnCase& c, std::ostream* os) { *os << c.name; }

class ServiceLogOn : public ServiceStartup, public ::testing::WithParamInterface<LogOnCase> {
protected:
    ~ServiceLogOn() override
    {
        CKestrovaQXStartup::Shutdown();
        UserActivityMonitor::GetInstance().RemoveListener(m_listener);
        plat::wts::SetSessionSource(nullptr);
    }
    std::shared_ptr<plat::wts::FakeSessionSource> m_sessions = std::make_shared<plat::wts::FakeSessionSource>();
    std::shared_ptr<ActivityCount> m_activity = std::make_shared<ActivityCount>();
    std::uint32_t m_listener = 0;
};

// A person who logs on is at the machine: however the service hears of it, the
// idle timers start again.
TEST_P(ServiceLogOn, CountsAsActivity)
{
    PointTheServiceAt(root);
    m_sessions->Set({UserSession(6)});
    plat::wts::SetSessionSource(m_sessions);
    ASSERT_EQ(CKestrovaQXStartup::Startup(), S_OK);
    m_listener = UserActivityMonitor::GetInstance().AddListener(m_activity);
    // The map takes this test's sessions as they are (run as a whole program it
    // may hold another test's): what it finds now is not the log-on checked.
    CSessionProxy::GetInstance().DoPolling();
    const int before = m_activity->counted;

    GetParam().logOn(*m_sessions);
    EXPECT_GT(m_activity->counted, before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceLogOn,
    ::testing::Values(
        // The agent of the session tells the service that its user logged on.
        LogOnCase{"ALogOnNotice",
                  [](plat::wts::FakeSessionSource&) { CKestrovaQXStartup::OnUserLogin(u"user6", u"HOST"); }},
        // No notice: a look at the sessions finds one that was not there.
        LogOnCase{"ALogOnFoundByARefresh",
                  [](plat::wts::FakeSessionSource& sessions) {
                      sessions.Set({UserSession(6), UserSession(7)});
                      CSessionProxy::GetInstance().DoPolling();
                  }}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
