#include "kestrovaqx/monitoring/Monitor.h"

#include <optional>
#include <system_error>
#include <utility>

#include "common/ErrorReporting.h"
#include "common/Thread.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/Store/SystemState.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/power/PowerBroadcast.h"

namespace {

using DataLock = std::lock_guard<std::recursive_mutex>;

constexpr std::int32_t kMeasurerBins = 60;

const char16_t* WakeReason(std::int32_t cause)
{
    switch (cause) {
    case CauseUserWake: return u"wake-up event (user)";
    case CauseAutomaticWake: return u"wake-up event (automatic)";
    case CauseCriticalWake: return u"wake-up event (critical)";
    default: return nullptr;
    }
}

} // namespace

CMonitor& CMonitor::GetInstance()
{
    static CMonitor instance;
    return instance;
}

CMonitor::CMonitor(CEventStore* store, IPowerSchemeUtils* schemes, plat::IClock* clock,
                   std::unique_ptr<IMonitorTicker> ticker, UserActivityMonitor* activity)
    : m_store(store), m_schemes(schemes), m_clock(clock), m_ticker(std::move(ticker)), m_activity(activity)
{
    if (!m_ticker) m_ticker = std::make_unique<CClockTicker>(m_clock);
    m_idleStart = m_sleepTimerStart = Now();
    RefreshReference();
}

CMonitor::~CMonitor()
{
    // Stop has normally ended the thread; nothing is recorded here.
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
    m_measurer.Close();
}

plat::IClock& CMonitor::Clock() const { return m_clock ? *m_clock : plat::Clock(); }
CEventStore& CMonitor::Store() const { return m_store ? *m_store : CEventStore::GetInstance(); }
IPowerSchemeUtils& CMonitor::Schemes() const { return m_schemes ? *m_schemes : *GetPowerSchemeUtils(); }
std::int64_t CMonitor::Now() const { return Clock().NowUnixSeconds(); }

// ---------------------------------------------------------------------------
// Start and stop

void CMonitor::Start(IInitiateStateChangeInterface* stateChange)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::lock_guard<std::recursive_mutex> monitor(m_monitorLock);
    DataLock data(m_dataLock);
    m_stateChange = stateChange;
    if (m_started) return;

    try {
        ConfigureMeasurer(m_sleepTimer);
    } catch (const std::exception& e) {
        // The sleep timer still runs on idle time; sampling rebuilds the measurer.
        LogCaughtException(QX_HERE, &e, u"Failed to set up the performance counters of the sleep timer.");
    }
    bool onBattery = false;
    GetCurrentPowerSettings(m_currentScheme, onBattery);
    RefreshReference();
    m_failedSamples = 0;
    m_lastSampleWarning = m_lastRebuildWarning = -1;
    m_started = true;
    try {
        m_thread = std::jthread([this](std::stop_token stop) {
            SetCurrentThreadName(u"MonitorSample");
            TimerThread(stop);
        });
    } catch (const std::system_error&) {
        SaveExceptionLogged(MakeGeneralErrorException(u"Error creating Monitor thread"));
        Log(qxlog::Error(), u"Error creating Monitor thread.");
    }
}

void CMonitor::Stop(std::int32_t cause)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::jthread thread;
    {
        std::lock_guard<std::recursive_mutex> monitor(m_monitorLock);
        DataLock data(m_dataLock);
        if (!m_started) return;
        m_stopping = true;
        thread = std::move(m_thread);
    }
    // No monitor lock is held while the thread ends: it may be inside the
    // state-change manager, whose own callers may need those locks meanwhile.
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    std::lock_guard<std::recursive_mutex> monitor(m_monitorLock);
    DataLock data(m_dataLock);
    m_started = false;
    m_stopping = false;
    Store().StopStoringEvents(cause, CTimeStamp());
    CommitStates();
}

void CMonitor::OnShutdown() { Stop(CauseMachineShutdown); }

void CMonitor::OnServiceStop()
{
    Log(qxlog::Info(), u"Performing cleanup for the monitor.");
    Stop(CauseServiceStop);
}

bool CMonitor::IsStarted() const { return m_started; }

bool CMonitor::IsRunning() const { return m_started && !m_stopping; }

// ---------------------------------------------------------------------------
// Settings

void CMonitor::SetStoreMonitorEvents(bool store)
{
    std::lock_guard<std::recursive_mutex> monitor(m_monitorLock);
    DataLock data(m_dataLock);
    bool stop = !store;
    if (store) {
        try {
            Store().StartStoringEvents(CTimeStamp());
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Failed to initialize the monitor");
            SaveExceptionLogged(MakeGeneralErrorException(u"Error initializing event monitoring."));
            stop = true;
        }
    }
    if (stop) Store().StopStoringEvents(CauseNone, CTimeStamp());
}

void CMonitor::SetUserActivityDetectable(bool detectable)
{
    std::lock_guard<std::recursive_mutex> monitor(m_monitorLock);
    DataLock data(m_dataLock);
    m_userActivityDetectable = detectable;
    if (detectable) {
        Log(qxlog::Info(), u"The monitor received notification that we can detect user activity.");
    } else {
        Log(qxlog::Error(), u"The Kestrova Idle Timer has been disabled since we cannot detect user activity.");
    }
}

void CMonitor::OnSleepTimerSettingsChange(const CSleepTimerSettings& settings)
{
    std::lock_guard<std::recursive_mutex> monitor(m_monitorLock);
    DataLock data(m_dataLock);
    try {
        ConfigureMeasurer(settings);
    } catch (const std::exception& e) {
        // The settings are in force; the measurer is rebuilt while sampling.
        LogCaughtException(QX_HERE, &e, u"Failed to set up the performance counters of the sleep timer.");
    }
    if (!settings.Enabled) {
        Log(qxlog::Info(), u"The monitor received new sleep timer settings; sleep timer is disabled.");
    } else if (m_started) {
        Log(qxlog::Info(), u"The monitor received new sleep timer settings; sleep timer is enabled.");
    } else {
        Log(qxlog::Info(),
            u"The monitor received new sleep timer settings; sleep timer is enabled, but monitoring is currently "
            u"stopped.");
    }
}

CSleepTimerSettings CMonitor::GetSleepTimerSettings() const
{
    DataLock data(m_dataLock);
    return m_sleepTimer;
}

std::int64_t CMonitor::GetIdleStart() const
{
    DataLock data(m_dataLock);
    return m_idleStart;
}

std::int64_t CMonitor::GetSleepTimerStart() const
{
    DataLock data(m_dataLock);
    return m_sleepTimerStart;
}

void CMonitor::ConfigureMeasurer(const CSleepTimerSettings& settings)
{
    DataLock data(m_dataLock);
    m_sleepTimer = settings;
    if (!settings.Enabled) {
        m_measurer.Close();
        return;
    }
    EnableCounter(u"CPU", settings.CPUBusyThreshold, &CSystemMeasurerPDH::IsCPUCounterPresent,
                  &CSystemMeasurerPDH::SetCPUCounterEnabled);
    EnableCounter(u"Network", settings.NetworkBusyThreshold, &CSystemMeasurerPDH::IsNetworkCounterPresent,
                  &CSystemMeasurerPDH::SetNetworkCounterEnabled);
    EnableCounter(u"Disk", settings.DiskBusyThreshold, &CSystemMeasurerPDH::IsDiskCounterPresent,
                  &CSystemMeasurerPDH::SetDiskCounterEnabled);
    m_measurer.Init(kMeasurerBins);
}

void CMonitor::EnableCounter(const char16_t* name, std::int32_t threshold, bool (*present)(),
                             void (CSystemMeasurerPDH::*enable)(bool))
{
    bool wanted = threshold != 0;
    if (wanted && !present()) {
        wanted = false;
        Log(qxlog::Error(), u"The {0:%s} Performance Counter does not exist on the client machine.", name);
        SaveExceptionLogged(MakeExceptionRecord(ExcCounterMissing, u"", name));
    }
    (m_measurer.*enable)(wanted);
}

// ---------------------------------------------------------------------------
// The timer thread

void CMonitor::TimerThread(std::stop_token stop)
{
    CTraceScope trace(u"CMonitor::TimerThread");
    std::uint32_t ticks = 0;
    while (m_ticker->WaitForTick(stop)) {
        try {
            const bool running = IsRunning();
            if (running) SampleCounters();
            ++ticks;
            // Once a minute of one-second ticks (a test root's minute: ScheduledPeriod.h).
            const auto evaluation = static_cast<std::uint32_t>(plat::ScheduledSeconds(kTicksPerEvaluation));
            if (running && ticks % evaluation == 0) EvaluateIdleState(stop);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Unexpected error in the monitor's timer thread.");
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"Unexpected error in the monitor's timer thread.");
        }
    }
}

void CMonitor::SampleCounters()
{
    DataLock data(m_dataLock);
    if (!m_sleepTimer.Enabled) return;
    try {
        m_measurer.TakeSample();
        m_failedSamples = 0;
        return;
    } catch (const std::exception& e) {
        ++m_failedSamples;
        // A counter that fails once fails every second: a line a minute is enough.
        const auto now = static_cast<std::int64_t>(Clock().Monotonic() / plat::kTicksPerSecond);
        if (m_lastSampleWarning < 0 || now - m_lastSampleWarning >= 60) {
            m_lastSampleWarning = now;
            Log(qxlog::Warn(), u"Skipped a performance counter sample that could not be taken ({0:%d} in a row): {1:%S}",
                m_failedSamples, e.what());
        }
        if (m_failedSamples < kFailedSamplesBeforeRebuild) return;
        m_failedSamples = 0;
        if (m_lastRebuildWarning < 0 || now - m_lastRebuildWarning >= 60) {
            m_lastRebuildWarning = now;
            Log(qxlog::Warn(), u"Rebuilding the performance counters after {0:%d} failed samples in a row.",
                kFailedSamplesBeforeRebuild);
        }
    }
    try {
        ConfigureMeasurer(m_sleepTimer);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to rebuild the performance counters of the sleep timer.");
    }
}

void CMonitor::EvaluateIdleState(std::stop_token cancel)
{
    std::optional<std::pair<CPowerScheme, CPowerScheme>> schemeChange;
    IInitiateStateChangeInterface* stateChange = nullptr;
    bool onBattery = false;
    bool suspend = true;
    std::int64_t timeout = 0;
    {
        DataLock data(m_dataLock);
        OnWake(CauseNone);
        CheckSystemActivity();
        const std::int64_t idle = Now() - m_idleStart;

        if (CurrentState(StateTypeUser) == StateUserActive && idle > 60) {
            RecordEvent(EventUserIdle, CauseIdleTimeout);
            Log(qxlog::Debug(), u"System is now idle.");
        }

        CPowerScheme scheme;
        GetCurrentPowerSettings(scheme, onBattery);
        const CPowerSchemeValues& values = onBattery ? scheme.DCValues() : scheme.ACValues();
        if (!values.IsEqual(m_activeValues)) {
            ResetIdleTimers(u"new power scheme");
            m_activeValues = values;
        }
        if (!scheme.IsEqual(m_currentScheme)) {
            stateChange = m_stateChange;
            if (stateChange) schemeChange.emplace(m_currentScheme, scheme);
            m_currentScheme = scheme;
        }

        const std::int64_t display = m_activeValues.MonitorsOffAfter;
        if (display > 0 && CurrentState(StateTypeDisplay) == StateOn && !m_displayFailureReported &&
            idle > display + 600) {
            Log(qxlog::Warn(),
                u"The display failed to goto sleep after {0:%d} minutes of idle time although the time-out is {1:%d} "
                u"minutes.",
                static_cast<std::int32_t>(idle / 60), static_cast<std::int32_t>(display / 60));
            SaveExceptionLogged(MakeDisplayDidNotSleepException(static_cast<std::uint32_t>(idle),
                                                                static_cast<std::uint32_t>(display)));
            m_displayFailureReported = true;
        }

        const auto standby = static_cast<std::uint32_t>(m_activeValues.StandbyAfter);
        const auto hibernate = static_cast<std::uint32_t>(m_activeValues.HibernateAfter);
        if (standby == 0 && hibernate == 0) {
            timeout = 0;
        } else if (standby != 0 && (hibernate == 0 || standby < hibernate)) {
            timeout = standby;
        } else {
            timeout = hibernate;
            suspend = false;
        }
        if (timeout != 0 && !m_sleepFailureReported && idle > timeout + 3600) {
            SaveExceptionLogged(MakeSleepNotAsExpectedException(m_idleStart + timeout));
            m_sleepFailureReported = true;
        }
        CommitStates();
    }
    if (schemeChange) stateChange->OnPowerSettingsChanged(schemeChange->first, schemeChange->second, onBattery);
    CheckSleepTimer(suspend, timeout, cancel);
}

void CMonitor::CheckSystemActivity()
{
    DataLock data(m_dataLock);
    if (!m_sleepTimer.Enabled) return;
    try {
        Log(qxlog::Info(), u"CPU {0:%s}%, Disk {1:%s}%, IP Datagrams/Sec {2:%s}.  Sample Window {3:%i} Seconds.",
            m_measurer.GetCPUText(), m_measurer.GetDiskText(), m_measurer.GetNetworkText(),
            m_measurer.GetSampleWindow());
        bool busy = false;
        const double cpu = m_measurer.GetCPUAverage();
        if (cpu >= m_sleepTimer.CPUBusyThreshold) {
            busy = true;
            Log(qxlog::Info(), u"Resetting sleep timer: CPU Use of {0:%.1f}% is over the threshold of {1:%d}%.", cpu,
                m_sleepTimer.CPUBusyThreshold);
        }
        const double disk = m_measurer.GetDiskAverage();
        if (disk >= m_sleepTimer.DiskBusyThreshold) {
            busy = true;
            Log(qxlog::Info(), u"Resetting sleep timer: Disk Use of {0:%.1f}% is over the threshold of {1:%d}%.", disk,
                m_sleepTimer.DiskBusyThreshold);
        }
        const double network = m_measurer.GetNetworkAverage();
        if (network >= m_sleepTimer.NetworkBusyThreshold) {
            busy = true;
            Log(qxlog::Info(), u"Resetting sleep timer: IP Datagrams/Sec of {0:%.1f} is over the threshold of {1:%d}.",
                network, m_sleepTimer.NetworkBusyThreshold);
        }
        // A busy machine postpones the sleep timer only, not the user's idle time.
        if (busy) m_sleepTimerStart = Now();
    } catch (const std::exception&) {
        Log(qxlog::Warn(),
            u"Clearing performance counter history (1 minute rolling window of samples) due to an unexpected error.");
        try {
            ConfigureMeasurer(m_sleepTimer);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Failed to rebuild the performance counters of the sleep timer.");
        }
    }
}

void CMonitor::CheckSleepTimer(bool suspend, std::int64_t timeoutSeconds, std::stop_token cancel)
{
    // The sessions are looked at before the verdict: a log-on the service has
    // not heard of yet restarts the timers (OnUserLogon), and the verdict below
    // then finds the timer running again.
    std::function<void()> refresh;
    {
        DataLock data(m_dataLock);
        if (m_stateChange != nullptr && SleepTimerRanOut(timeoutSeconds)) refresh = m_sessionRefresh;
    }
    if (refresh) {
        try {
            refresh();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"The sessions could not be looked at before the sleep timer's change.");
        }
    }

    _STATE_CHANGE_QUERY query(OriginSleepTimer);
    IInitiateStateChangeInterface* stateChange = nullptr;
    std::int64_t sleepIdle = 0;
    {
        DataLock data(m_dataLock);
        if (!m_sleepTimer.Enabled || !m_userActivityDetectable) return;
        if (timeoutSeconds < 1) {
            Log(qxlog::Info(), u"The Kestrova Idletime Manager is not in use because the current power scheme is set to "
                               u"never sleep.");
            return;
        }
        if (!SleepTimerRanOut(timeoutSeconds, &sleepIdle)) return;
        stateChange = m_stateChange;
        if (!stateChange) {
            Log(qxlog::Debug(), u"The sleep timer has run out, but no state change can be requested.");
            return;
        }
        const char16_t* target = suspend ? u"SUSPEND" : u"HIBERNATE";
        Log(qxlog::Warn(),
            u"Kestrova is initiating {0:%s} since {1:%i} minutes of idle activity was detected and the {2:%s} {3:%s} "
            u"timer is set to {4:%i} minutes.",
            target, static_cast<std::int32_t>(sleepIdle / 60), u"Windows", target,
            static_cast<std::int32_t>(timeoutSeconds / 60));
        query.TargetState = suspend ? CPU_STATE_SUSPEND : CPU_STATE_HIBERNATE;
        query.CountdownMinutes = m_sleepTimer.MessageDisplayMinutes;
        query.SetMessage(m_sleepTimer.Message);
        query.CancelOnUserInput = 1;
    }
    // The manager is asked with none of our locks held: its locks come before ours.
    if (stateChange->IsStateChangeAllowed(query, false)) {
        SaveExceptionLogged(MakeIdleStateChangeException(static_cast<std::uint32_t>(sleepIdle),
                                                         static_cast<std::uint32_t>(timeoutSeconds),
                                                         query.TargetState));
    }

    std::int32_t result = 2;
    try {
        result = stateChange->InitiateStateChange(query, cancel);
    } catch (...) {
        DataLock data(m_dataLock);
        m_reference.wallSeconds = Now();
        throw;
    }
    DataLock data(m_dataLock);
    // The users' countdown is no time the thread failed to run.
    m_reference.wallSeconds = Now();
    if (cancel.stop_requested() || m_stopping) {
        Log(qxlog::Info(), u"The idle state change request ended because the monitor is stopping.");
        return;
    }
    if (result != 0) ResetIdleTimers(u"User activity detected by the state change dialog.");
}

bool CMonitor::SleepTimerRanOut(std::int64_t timeoutSeconds, std::int64_t* sleepIdle) const
{
    DataLock data(m_dataLock);
    if (!m_sleepTimer.Enabled || !m_userActivityDetectable || timeoutSeconds < 1) return false;
    const std::int64_t idle = Now() - m_sleepTimerStart;
    if (sleepIdle) *sleepIdle = idle;
    // The scheme's and the threshold's minutes, as a test root counts them.
    const std::int64_t limit =
        plat::ScheduledSeconds(timeoutSeconds + static_cast<std::int64_t>(m_sleepTimer.IdleThreshold) * 60);
    return idle >= limit;
}

void CMonitor::SetSessionRefresh(std::function<void()> refresh)
{
    DataLock data(m_dataLock);
    m_sessionRefresh = std::move(refresh);
}

// ---------------------------------------------------------------------------
// Wake-ups and the gap test

void CMonitor::RefreshReference()
{
    DataLock data(m_dataLock);
    plat::IClock& clock = Clock();
    m_reference.wallSeconds = clock.NowUnixSeconds();
    m_reference.sinceBoot = clock.SinceBoot();
    m_reference.monotonic = clock.Monotonic();
}

std::int64_t CMonitor::GapSeconds() const
{
    plat::IClock& clock = Clock();
    const std::uint64_t sinceBoot = clock.SinceBoot();
    const std::uint64_t monotonic = clock.Monotonic();
    if (sinceBoot != 0 && m_reference.sinceBoot != 0) {
        // Time since boot goes on while the machine sleeps; the monotonic clock
        // does not. Their difference is the time spent suspended, however long the
        // thread itself was held up.
        const auto booted = static_cast<std::int64_t>(sinceBoot - m_reference.sinceBoot);
        const auto ran = static_cast<std::int64_t>(monotonic - m_reference.monotonic);
        return (booted - ran) / static_cast<std::int64_t>(plat::kTicksPerSecond);
    }
    std::int64_t since = Store().GetLastCommitPoint().GetEndTime().Seconds;
    if (m_reference.wallSeconds > since) since = m_reference.wallSeconds;
    return Now() - since;
}

void CMonitor::OnWake(std::int32_t cause)
{
    DataLock data(m_dataLock);
    bool wake = false;
    if (Store().IsStoringEvents()) {
        const std::int64_t gap = GapSeconds();
        const std::int32_t cpu = CurrentState(StateTypeCPU);
        if (gap > kMaxGapSeconds && cpu != StateSuspend && cpu != StateHibernate) {
            ResetIdleTimers();
            Log(qxlog::Error(), u"The monitor thread failed to execute for {0:%i} seconds.",
                static_cast<std::int32_t>(gap));
            wake = true;
        }
    }
    if (!wake && cause == CauseNone) return;
    ResetIdleTimers(WakeReason(cause));
    RecordEvent(EventResume, cause);
    CommitStates();
}

void CMonitor::ResetIdleTimers(const char16_t* reason)
{
    DataLock data(m_dataLock);
    const std::int64_t now = Now();
    m_idleStart = m_sleepTimerStart = now;
    m_sleepFailureReported = false;
    m_displayFailureReported = false;
    if (reason && now - m_lastResetLog > 30) {
        m_lastResetLog = now;
        Log(qxlog::Info(), u"Resetting idle timers due to {0:%s}.", reason);
    }
}

// ---------------------------------------------------------------------------
// Notices from the service and the session agents

void CMonitor::ProcessPowerBroadcast(DWORD eventType, const void* /*eventData*/)
{
    Log(qxlog::Debug(), u"CMonitor::ProcessPowerBroadcast -> begin");
    DataLock data(m_dataLock);
    Log(qxlog::Debug(), u"CMonitor::ProcessPowerBroadcast -> obtained lock");
    const char16_t* text = u"Power State Change - Unknown.";
    switch (eventType) {
    case PBT_APMQUERYSUSPEND: text = u"Power State Change - Request for suspension."; break;
    case PBT_APMQUERYSUSPENDFAILED:
        SaveExceptionLogged(MakeStateChangeVetoedException(CPU_STATE_SUSPEND));
        text = u"Power State Change - Request for suspension was denied.";
        break;
    case PBT_APMSUSPEND:
        RecordEvent(EventSuspend, CauseNone);
        CommitStates();
        text = u"Power State Change - Entering suspend.";
        break;
    case PBT_APMRESUMECRITICAL:
        OnWake(CauseCriticalWake);
        text = u"Power State Change - Resuming from critical suspension.";
        break;
    case PBT_APMRESUMESUSPEND:
        OnWake(CauseUserWake);
        text = u"Power State Change - Resuming from suspension.";
        break;
    case PBT_APMBATTERYLOW: text = u"Power State Change - Battery Low"; break;
    case PBT_APMPOWERSTATUSCHANGE:
        HandlePowerStatusChange();
        text = u"Power state change detected.";
        break;
    case PBT_APMOEMEVENT: text = u"Power State Change - APM OEM event."; break;
    case PBT_APMRESUMEAUTOMATIC:
        OnWake(CauseAutomaticWake);
        text = u"Power State Change - Resuming automatically.";
        break;
    default: break;
    }
    Log(qxlog::Debug(), u"CMonitor::ProcessPowerBroadcast -> {0:%s}", text);
}

void CMonitor::HandlePowerStatusChange() { Store().RecordPowerSourceEvent(); }

void CMonitor::OnDisplayStateChange(std::int32_t state)
{
    std::lock_guard<std::recursive_mutex> monitor(m_monitorLock);
    // A value outside the known states is logged as its number.
    const std::u16string text = state >= StateUnknown && state <= StateBattery
                                    ? CSystemState::SystemStateToString(state)
                                    : std::u16string(u"#") + plat::Utf8ToUtf16(std::to_string(state));
    Log(qxlog::Info(), u"Received notification that the display state changed to {0:%s}.", text);
    if (state == StateOff) {
        RecordEvent(EventDisplayOff, CauseNone);
    } else if (state == StateOn) {
        RecordEvent(EventDisplayOn, CauseNone);
    } else {
        Log(qxlog::Error(), u"Received invalid monitor state of {0:%d}", state);
    }
}

void CMonitor::OnUserActivity() { CountUserActivity(u"User activity"); }

void CMonitor::OnUserLogon() { CountUserActivity(u"a log-on"); }

void CMonitor::CountUserActivity(const char16_t* reason)
{
    DataLock data(m_dataLock);
    (m_activity ? *m_activity : UserActivityMonitor::GetInstance()).NotifyAll();
    if (CurrentState(StateTypeUser) == StateUserIdle) {
        RecordEvent(EventUserActive, CauseUserInput);
        Log(qxlog::Debug(), u"System is now in use.");
    }
    ResetIdleTimers(reason);
}

void CMonitor::GetCurrentPowerSettings(CPowerScheme& scheme, bool& onBattery)
{
    try {
        IPowerSchemeUtils& schemes = Schemes();
        CPowerScheme active = schemes.GetPowerScheme(schemes.GetActivePowerSchemeID());
        const bool battery = schemes.IsOnBatteryPower();
        scheme = std::move(active);
        onBattery = battery;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to read the current power scheme.");
        scheme = CPowerScheme();
        onBattery = false;
    }
}

// ---------------------------------------------------------------------------
// The store

void CMonitor::RecordEvent(std::int32_t type, std::int32_t cause) { Store().SaveEvent(type, cause, CTimeStamp()); }

void CMonitor::CommitStates()
{
    DataLock data(m_dataLock);
    Store().CommitEventStates(CTimeStamp());
    RefreshReference();
}

void CMonitor::SaveExceptionLogged(CExceptionRecord&& record) noexcept
{
    try {
        Store().SaveException(record);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to save an exception record of the monitor.");
    }
}

std::int32_t CMonitor::CurrentState(std::int32_t stateType) const
{
    return Store().GetLastCommitPoint().GetStateValue(stateType);
}
