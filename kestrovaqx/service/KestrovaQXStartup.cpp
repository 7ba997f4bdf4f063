#include "kestrovaqx/service/KestrovaQXStartup.h"

#include <algorithm>
#include <atomic>

#include "common/ErrorReporting.h"
#include "kestrovaqx/communication/NetworkService.h"
#include "kestrovaqx/monitoring/Monitor.h"
#include "kestrovaqx/monitoring/MonitorAndStoreMgr.h"
#include "kestrovaqx/service/StartupSteps.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"

CStartupCoordinator::CStartupCoordinator(std::vector<std::unique_ptr<IStartupStep>> steps, const plat::IClock& clock)
    : m_steps(std::move(steps)), m_clock(clock)
{
}

CStartupCoordinator::~CStartupCoordinator() { EndWakeWorker(); }

HRESULT CStartupCoordinator::Startup()
{
    for (std::size_t i = 0; i < m_steps.size(); ++i) {
        IStartupStep& step = *m_steps[i];
        try {
            Log(qxlog::Info(), u"Starting the {0:%s}.", step.Name());
            step.Start();
        } catch (...) {
            const DWORD error = plat::GetLastError();
            try {
                throw;
            } catch (const std::exception& e) {
                LogCaughtException(QX_HERE, &e, u"Starting {0:%s} failed.", step.Name());
            } catch (...) {
                LogCaughtException(QX_HERE, nullptr, u"Starting {0:%s} failed.", step.Name());
            }
            Log(qxlog::Error(), u"Unknown error={0:%d}", static_cast<std::int32_t>(error));
            Log(qxlog::Info(), u"Kestrova service could not be started");
            // What did start must not run on into the process's end.
            StopStarted(StopContext{});
            return E_FAIL;
        }
        std::lock_guard lock(m_mutex);
        m_startedCount = i + 1;
    }
    {
        std::lock_guard lock(m_mutex);
        m_started = true;
    }
    m_startedChanged.notify_all();
    Log(qxlog::Info(), u"Completed startup initialization.");
    return S_OK;
}

void CStartupCoordinator::Shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_startedChanged.notify_all();
    EndWakeWorker();
    std::int64_t notice;
    {
        std::lock_guard lock(m_mutex);
        notice = m_shutdownNoticeTime;
    }
    const std::int64_t sinceNotice = m_clock.NowUnixSeconds() - notice;
    const bool machineShutdown = notice != 0 && sinceNotice <= kMachineShutdownWindowSeconds;
    if (machineShutdown)
        Log(qxlog::Info(), u"Notifying modules that service is stopping due to machine shutdown.");
    else
        Log(qxlog::Info(), u"Notifying modules that service is stopping.");
    StopStarted(StopContext{machineShutdown});
}

void CStartupCoordinator::StopStarted(const StopContext& context)
{
    std::vector<IStartupStep*> started;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_startedCount; ++i) started.push_back(m_steps[i].get());
        m_startedCount = 0;
    }
    std::stable_sort(started.begin(), started.end(),
                     [](IStartupStep* a, IStartupStep* b) { return a->StopRank() < b->StopRank(); });
    bool announced = false;
    auto announce = [&] {
        if (!announced) Log(qxlog::Info(), u"============>  KestrovaQX is stopped  <============");
        announced = true;
    };
    for (IStartupStep* step : started) {
        if (step->StopRank() == StopRankNone) continue;
        if (step->StopRank() >= StopRankScheduler) announce();
        try {
            Log(qxlog::Info(), u"Stopping the {0:%s}.", step->Name());
            step->Stop(context);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Stopping {0:%s} failed.", step->Name());
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"Stopping {0:%s} failed.", step->Name());
        }
    }
    announce();
}

std::vector<IStartupStep*> CStartupCoordinator::StartedSteps() const
{
    std::lock_guard lock(m_mutex);
    std::vector<IStartupStep*> started;
    for (std::size_t i = 0; i < m_startedCount; ++i) started.push_back(m_steps[i].get());
    return started;
}

void CStartupCoordinator::OnShutdown()
{
    Log(qxlog::Info(), u"Received shutdown event from the OS; notifying modules.");
    {
        std::lock_guard lock(m_mutex);
        m_shutdownNoticeTime = m_clock.NowUnixSeconds();
    }
    for (IStartupStep* step : StartedSteps()) {
        try {
            step->OnShutdownNotice();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Telling {0:%s} of the shutdown failed.", step->Name());
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"Telling {0:%s} of the shutdown failed.", step->Name());
        }
    }
}

void CStartupCoordinator::OnSleep()
{
    for (IStartupStep* step : StartedSteps()) {
        try {
            step->OnSleep();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Telling {0:%s} of the suspend failed.", step->Name());
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"Telling {0:%s} of the suspend failed.", step->Name());
        }
    }
}

void CStartupCoordinator::OnWake()
{
    std::lock_guard lock(m_wakeMutex);
    ++m_pendingWakes;
    if (!m_wakeRunning) {
        m_wakeRunning = true;
        m_wakeWorker = std::jthread([this](std::stop_token stop) { WakeWorker(stop); });
    }
    m_wakeCv.notify_all();
}

void CStartupCoordinator::WakeWorker(std::stop_token stop)
{
    for (;;) {
        {
            std::unique_lock lock(m_wakeMutex);
            if (!m_wakeCv.wait(lock, stop, [&] { return m_pendingWakes > 0; })) return;
            // Resumes that came close together are one wake.
            m_pendingWakes = 0;
        }
        for (IStartupStep* step : StartedSteps()) {
            if (stop.stop_requested()) return;
            try {
                step->OnWake(stop);
            } catch (const std::exception& e) {
                LogCaughtException(QX_HERE, &e, u"Telling {0:%s} of the wake-up failed.", step->Name());
            } catch (...) {
                LogCaughtException(QX_HERE, nullptr, u"Telling {0:%s} of the wake-up failed.", step->Name());
            }
        }
    }
}

void CStartupCoordinator::EndWakeWorker()
{
    std::jthread worker;
    {
        std::lock_guard lock(m_wakeMutex);
        worker = std::move(m_wakeWorker);
        // A wake after the shut-down began is not run.
        m_wakeRunning = true;
        m_pendingWakes = 0;
    }
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
    }
}

bool CStartupCoordinator::IsStarted() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

bool CStartupCoordinator::WaitUntilStarted(std::chrono::milliseconds wait) const
{
    std::unique_lock lock(m_mutex);
    m_startedChanged.wait_for(lock, wait, [this] { return m_started || m_stopping; });
    return m_started && !m_stopping;
}

std::int64_t CStartupCoordinator::GetShutdownNoticeTime() const
{
    std::lock_guard lock(m_mutex);
    return m_shutdownNoticeTime;
}

CStartupCoordinator& CKestrovaQXStartup::Coordinator()
{
    // Never destroyed: the control handler may still pass a notice while statics go.
    static CStartupCoordinator* coordinator = new CStartupCoordinator(MakeServiceStartupSteps());
    return *coordinator;
}

HRESULT CKestrovaQXStartup::Startup() { return Coordinator().Startup(); }
void CKestrovaQXStartup::Shutdown() { Coordinator().Shutdown(); }
void CKestrovaQXStartup::OnShutdown() { Coordinator().OnShutdown(); }
void CKestrovaQXStartup::OnWake() { Coordinator().OnWake(); }
void CKestrovaQXStartup::OnSleep() { Coordinator().OnSleep(); }
bool CKestrovaQXStartup::IsStarted() { return Coordinator().IsStarted(); }

namespace {
std::atomic<DWORD> g_startWait{120000};
} // namespace

void CKestrovaQXStartup::SetStartWait(DWORD milliseconds) { g_startWait = milliseconds; }

void CKestrovaQXStartup::OnUserLogin(const std::u16string& user, const std::u16string& domain)
{
    if (!Coordinator().IsStarted()) {
        LogToLogger(u"KestrovaQX.KestrovaQXStartup", qxlog::Debug(),
                  u"CKestrovaQXStartup::OnUserLogin was called before we were initialized.  Will wait and retry.");
        if (!Coordinator().WaitUntilStarted(std::chrono::milliseconds(g_startWait.load()))) {
            LogToLogger(u"KestrovaQX.KestrovaQXStartup", qxlog::Warn(), u"The login of {0:%s}\\{1:%s} is not passed on: the service did not start in time.",
                      domain, user);
            return;
        }
    }
    // A person who logs on is at the machine.
    CMonitor::GetInstance().OnUserLogon();
    CStateChangeMgr::GetInstance().OnUserLogin();
    CNetworkService::GetInstance().OnUserLogin();
    CSessionProxy::GetInstance().OnUserLogin(user, domain);
}

void CKestrovaQXStartup::OnUserLogout(const std::u16string& user, const std::u16string& domain)
{
    CSessionProxy::GetInstance().OnUserLogout(user, domain);
}

void CKestrovaQXStartup::OnNoUsersLoggedIn()
{
    LogToLogger(u"KestrovaQX.KestrovaQXStartup", qxlog::Info(), u"Notifying modules that there are no users are logged in.");
    CStateChangeMgr::GetInstance().OnNoUsersLoggedIn();
}

void CKestrovaQXStartup::OnUsersLoggedIn() { LogToLogger(u"KestrovaQX.KestrovaQXStartup", qxlog::Info(), u"Notifying modules that there is a logged in user."); }

void CKestrovaQXStartup::OnSessionFailure()
{
    LogToLogger(u"KestrovaQX.KestrovaQXStartup", qxlog::Info(), u"Notifying modules of session failure.");
    CMonitorAndStoreMgr::GetInstance().ReapplyMonitorSettings();
}
