#include "kestrovaqx/service/StartupSteps.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/BackgroundThreadManager.h"
#include "common/ErrorReporting.h"
#include "common/IntlHelper/CultureHelper.h"
#include "common/PollingTaskThread.h"
#include "common/PropertyService.h"
#include "common/QXLog.h"
#include "common/Scheduler.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/communication/NetworkService.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/monitoring/MeasuredPowerPollingTask.h"
#include "kestrovaqx/monitoring/Monitor.h"
#include "kestrovaqx/monitoring/MonitorAndStoreMgr.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"
#include "kestrovaqx/usage/UsagePolicy.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/power/PowerActions.h"
#include "platform/scm/Scm.h"
#include "platform/taskscheduler/TaskRunner.h"
#include "platform/taskscheduler/TaskScheduler.h"

namespace {

// Who runs what on this machine, and who sits at its console, come from the
// machine itself (or from the console the state root simulates) from here on:
// until now the process only knew itself.
class CProcessTableStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"process table"; }
    void Start() override { plat::sec::SetProcessTable(std::make_shared<plat::sec::MachineProcessTable>()); }
};

class CCultureStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"culture and resources"; }
    void Start() override { CCultureHelper::InitInstance(); }
};

class CPropertyServiceStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"property service"; }
    void Start() override { CPropertyService::InitInstance(u"KestrovaQX"); }
};

// The scheduler, and the Task Scheduler's runner that its work items need: on this
// machine the "Schedule" service runs inside the service's process.
class CSchedulerStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"scheduler"; }
    EStopRank StopRank() const override { return StopRankScheduler; }
    void Start() override
    {
        m_runner = std::make_shared<plat::TaskRunner>();
        plat::AttachServiceImplementation(plat::kTaskSchedulerServiceName, m_runner);
        const DWORD started = m_runner->Start();
        if (started != ERROR_SUCCESS) LogOSError(QX_HERE, started, u"The task runner could not be started.");
        CScheduler::InitInstance(CPropertyService::GetInstance().GetInstallDir());
    }
    void Stop(const StopContext&) override
    {
        CScheduler::GetInstance()->Shutdown();
        if (m_runner) {
            m_runner->Stop();
            plat::AttachServiceImplementation(plat::kTaskSchedulerServiceName, {});
            m_runner.reset();
        }
    }
    void OnWake(std::stop_token) override { CScheduler::GetInstance()->OnResume(); }

private:
    std::shared_ptr<plat::TaskRunner> m_runner;
};

// The configuration manager learns its folder early; it loads once its listeners
// have registered (CConfigurationLoadStep).
class CConfigurationStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"configuration manager"; }
    EStopRank StopRank() const override { return StopRankConfiguration; }
    void Start() override { CClientConfigMgr::InitInstance(CPropertyService::GetInstance().GetConfigDir()); }
    void Stop(const StopContext&) override { CClientConfigMgr::GetInstance().OnServiceStop(); }
};

// Loads the configuration (registering the registry-change task with the
// scheduler) and tells the registered listeners.
class CConfigurationLoadStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"configuration load"; }
    void Start() override { CClientConfigMgr::GetInstance().LoadAndNotify(*CScheduler::GetInstance()); }
};

class CKeepAliveNoticeStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"keep-alive notice"; }
    void Start() override { CClientConfigMgr::GetInstance().NotifyKeepAliveListeners(); }
};

class CHIDServiceStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"input-service check"; }
    void Start() override { CheckHIDService(); }
};

// The state-change manager: its application protection runs on the scheduler,
// and the monitor (started next) is where its sleep-timer settings go.
class CStateChangeStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"state-change manager"; }
    EStopRank StopRank() const override { return StopRankStateChange; }
    void Start() override
    {
        CStateChangeMgr::GetInstance().Init(CScheduler::GetInstance(), &CMonitorAndStoreMgr::GetInstance());
    }
    void Stop(const StopContext& context) override { CStateChangeMgr::GetInstance().OnServiceStop(context.machineShutdown); }
    void OnWake(std::stop_token) override { CStateChangeMgr::GetInstance().OnWake(); }
};

// The monitoring and store manager opens the event store and starts the monitor,
// whose idle sleep timer asks the state-change manager for its power changes.
class CMonitorAndStoreStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"monitoring and store manager"; }
    EStopRank StopRank() const override { return StopRankMonitorAndStore; }
    void Start() override
    {
        CMonitorAndStoreMgr::GetInstance().Init(CScheduler::GetInstance(), &CStateChangeMgr::GetInstance());
    }
    // Windows is going down: monitoring stops at once, recording the machine's shutdown.
    void OnShutdownNotice() override { CMonitorAndStoreMgr::GetInstance().OnShutdown(); }
    void Stop(const StopContext&) override { CMonitorAndStoreMgr::GetInstance().OnServiceStop(); }
};

// The managers hear of settings changes once they run and before the first load.
class CListenerRegistrationStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"settings listeners"; }
    void Start() override
    {
        CClientConfigMgr& config = CClientConfigMgr::GetInstance();
        config.AddMonitorSettingsChangeListener(&CMonitorAndStoreMgr::GetInstance());
        CStateChangeMgr& stateChange = CStateChangeMgr::GetInstance();
        config.AddProfileSettingsChangeListener(&stateChange);
        config.AddAppProtSettingsChangeListener(&stateChange);
        config.AddWOWChangeListener(&stateChange);
        config.AddAlwaysOnChangeListener(&stateChange);
    }
};

// Usage prediction (which does nothing unless "EnableAdaptiveProfiles" is set). The
// predictive control object's class is served by the service module.
class CUsagePredictionStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"usage prediction"; }
    EStopRank StopRank() const override { return StopRankUsagePrediction; }
    void Start() override
    {
        UsagePolicy::GetInstance().Startup();
    }
    void Stop(const StopContext&) override { UsagePolicy::GetInstance().Shutdown(); }
};

class CMeasuredPowerStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"measured-power host"; }
    EStopRank StopRank() const override { return StopRankMeasuredPower; }
    void Start() override { Task(); }
    void Stop(const StopContext&) override { Task().Stop(); }

private:
    static CMeasuredPowerPollingTask& Task()
    {
        return CMeasuredPowerPollingTask::GetInstance(
            CEventStore::GetInstance(), [] { return CClientConfigMgr::GetInstance().GetMeasuredPowerExtensionPath(); });
    }
};

// Server communication: the connection thread, the event pump and the transport.
class CNetworkStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"network service"; }
    EStopRank StopRank() const override { return StopRankNetwork; }
    void Start() override { CNetworkService::InitInstance(); }
    void Stop(const StopContext&) override { CNetworkService::GetInstance().Stop(); }
    void OnSleep() override { CNetworkService::GetInstance().OnSleep(); }
    void OnWake(std::stop_token) override { CNetworkService::GetInstance().OnWake(); }
};

// After a wake the display is switched on when the service key asks for it
// ("TurnOnDisplayOnWake").
class CDisplayOnWakeStep : public IStartupStep {
    QX_CLASS_LOGGER("KestrovaQX.KestrovaQXStartup")

public:
    static constexpr auto kDisplayDelay = std::chrono::milliseconds(5000);

    std::u16string Name() const override { return u"display-on-wake policy"; }
    void Start() override {}
    void OnWake(std::stop_token stop) override
    {
        if (!CClientConfigMgr::GetInstance().GetTurnOnDisplayOnWake()) {
            Log(qxlog::Info(), u"Received wake-up event from the OS.");
            return;
        }
        Log(qxlog::Info(), u"Received wake-up event from the OS and called SetThreadExecutionState to turn on display.");
        plat::SetThreadExecutionState(ES_DISPLAY_REQUIRED);
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, stop, kDisplayDelay, [] { return false; });
        if (stop.stop_requested()) return;
        plat::RecordPowerAction(plat::power_action::kDisplayOn, "WM_SYSCOMMAND SC_MONITORPOWER -1 HWND_BROADCAST");
    }
};

// What the session map tells the rest of the service.
class CServiceSessionEvents final : public ISessionMapEvents {
public:
    void OnUsersLoggedIn() override { CKestrovaQXStartup::OnUsersLoggedIn(); }
    void OnSessionLogon() override { CMonitor::GetInstance().OnUserLogon(); }
    void OnNoUsersLoggedIn() override { CKestrovaQXStartup::OnNoUsersLoggedIn(); }
    void OnSessionFailure() override { CKestrovaQXStartup::OnSessionFailure(); }
    // Each session's programs find room at the served classes' socket.
    void OnSessionUsers(std::size_t sessions, const std::vector<uid_t>& uids) override
    {
        if (plat::remote::CRemotingRuntime* runtime = plat::remote::CRemotingRuntime::Default())
            runtime->SetSessions(sessions, uids);
    }
    void SaveException(CExceptionRecord record) override
    {
        try {
            CEventStore::GetInstance().SaveException(record);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"The session map's exception could not be saved.");
        }
    }
};

// The session proxy: loaded (which starts the agents and wakes those already
// running) after the configuration; told to clean up after the network service.
class CSessionProxyStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"session proxy"; }
    EStopRank StopRank() const override { return StopRankSessionProxy; }
    void Start() override
    {
        static CServiceSessionEvents events;
        CSessionProxy::InitInstance(&events, &SessionAgentLauncher());
    }
    void Stop(const StopContext&) override { CSessionProxy::GetInstance().OnServiceStop(); }
};

// The same refresh, run by the monitor before the sleep timer's change, so that
// a log-on not seen yet restarts the idle timers first. It ends with the
// polling: a refresh under way ends first, as the polling thread's pass does.
class CIdleSessionRefresh {
public:
    static CIdleSessionRefresh& Instance()
    {
        static CIdleSessionRefresh refresh;
        return refresh;
    }
    void Enable(bool on)
    {
        std::lock_guard lock(m_mutex);
        m_on = on;
    }
    void Run()
    {
        std::lock_guard lock(m_mutex);
        if (m_on) CSessionProxy::GetInstance().DoPolling();
    }

private:
    std::mutex m_mutex;
    bool m_on = false;
};

// The proxy's minute-by-minute refresh; the first thing a stop or Windows'
// shutdown notice ends.
class CSessionPollingStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"session polling"; }
    EStopRank StopRank() const override { return StopRankSessionPolling; }
    void Start() override
    {
        CPollingTaskThread::GetInstance()->AddPollingTask(&CSessionProxy::GetInstance());
        CIdleSessionRefresh::Instance().Enable(true);
        CMonitor::GetInstance().SetSessionRefresh([] { CIdleSessionRefresh::Instance().Run(); });
    }
    void Stop(const StopContext&) override { Remove(); }
    void OnShutdownNotice() override { Remove(); }

private:
    static void Remove()
    {
        CIdleSessionRefresh::Instance().Enable(false);
        CPollingTaskThread::GetInstance()->RemovePollingTask(&CSessionProxy::GetInstance());
    }
};

// The polling-task thread and the other background threads end with the service,
// not with the process's static objects.
class CBackgroundThreadsStep : public IStartupStep {
public:
    std::u16string Name() const override { return u"background-thread owner"; }
    EStopRank StopRank() const override { return StopRankBackgroundThreads; }
    void Start() override {}
    void Stop(const StopContext&) override { CBackgroundThreadManager::GetInstance().StopAll(); }
};

} // namespace

bool CheckHIDService()
{
    LogGlobal(qxlog::Debug(), u"CheckHIDService: the input-service work-around does not apply here.");
    return true;
}

std::vector<std::unique_ptr<IStartupStep>> MakeServiceStartupSteps()
{
    std::vector<std::unique_ptr<IStartupStep>> steps;
    steps.push_back(std::make_unique<CProcessTableStep>());
    steps.push_back(std::make_unique<CCultureStep>());
    steps.push_back(std::make_unique<CPropertyServiceStep>());
    steps.push_back(std::make_unique<CSchedulerStep>());
    steps.push_back(std::make_unique<CConfigurationStep>());
    steps.push_back(std::make_unique<CHIDServiceStep>());
    steps.push_back(std::make_unique<CSessionProxyStep>());
    steps.push_back(std::make_unique<CSessionPollingStep>());
    steps.push_back(std::make_unique<CStateChangeStep>());
    steps.push_back(std::make_unique<CMonitorAndStoreStep>());
    steps.push_back(std::make_unique<CListenerRegistrationStep>());
    steps.push_back(std::make_unique<CConfigurationLoadStep>());
    steps.push_back(std::make_unique<CUsagePredictionStep>());
    steps.push_back(std::make_unique<CMeasuredPowerStep>());
    steps.push_back(std::make_unique<CNetworkStep>());
    steps.push_back(std::make_unique<CKeepAliveNoticeStep>());
    steps.push_back(std::make_unique<CDisplayOnWakeStep>());
    steps.push_back(std::make_unique<CBackgroundThreadsStep>());
    return steps;
}
