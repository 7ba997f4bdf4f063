// The service's own modules started and stopped in a fresh state root.
#include <gtest/gtest.h>

#include "common/Impersonation.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/StoredEvents.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/Security.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/scm/Scm.h"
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

} // namespace
