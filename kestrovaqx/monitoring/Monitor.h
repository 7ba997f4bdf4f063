#pragma once
// The service's watcher: turns power events, display changes, user input and the
// measured load into events of the event store, and runs the idle sleep timer.
// When the machine has been idle longer than the operating system's sleep or
// hibernate time-out plus the configured margin, and is not busy, it asks the
// state-change manager to put the machine to standby or hibernation.
//
// Threads: its own timer thread (a sample every tick, an evaluation every 60
// ticks), the service control handler, the session agents' notices, the
// monitoring manager and the state-change manager.
//
// Locks, always in this order: the lifecycle lock (Start and Stop only), the
// monitor lock, the data lock. The timer thread takes only the data lock, and
// calls the state-change manager with none held; Stop joins the timer thread
// holding only the lifecycle lock and cancels a request in progress, so a user's
// countdown never holds up a stop and the manager may call
// OnSleepTimerSettingsChange at any time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/QXLog.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/config/SleepTimerSettings.h"
#include "kestrovaqx/monitoring/MonitorTicker.h"
#include "kestrovaqx/monitoring/SystemMeasurerPDH.h"
#include "kestrovaqx/monitoring/UserActivityMonitor.h"
#include "kestrovaqx/power/InitiateStateChangeInterface.h"
#include "kestrovaqx/power/PowerScheme.h"
#include "kestrovaqx/power/PowerSchemeUtils.h"
#include "platform/base/Clock.h"

class CMonitor {
    QX_CLASS_LOGGER("MonitorHelp.Monitor")

public:
    static constexpr std::uint32_t kTicksPerEvaluation = 60;
    // More time than this since the last commit while counted as running is a wake.
    static constexpr std::int64_t kMaxGapSeconds = 120;
    // Failed samples in a row after which the measurer is built afresh.
    static constexpr std::int32_t kFailedSamplesBeforeRebuild = 5;

    // The process-wide monitor (process-wide store, scheme utilities and clock).
    static CMonitor& GetInstance();

    // Null collaborators mean the process-wide ones; a null ticker ticks once a
    // second on the monitor's clock.
    explicit CMonitor(CEventStore* store = nullptr, IPowerSchemeUtils* schemes = nullptr,
                      plat::IClock* clock = nullptr, std::unique_ptr<IMonitorTicker> ticker = nullptr,
                      UserActivityMonitor* activity = nullptr);
    virtual ~CMonitor();
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    // Keeps the interface (not owned; null: no idle requests are made) and, when
    // not running, starts the timer thread.
    void Start(IInitiateStateChangeInterface* stateChange);
    // Ends the timer thread (cancelling a request in progress), then records the
    // end of storage with the cause and commits.
    void Stop(std::int32_t cause);
    void OnShutdown();
    void OnServiceStop();
    bool IsStarted() const;

    void SetStoreMonitorEvents(bool store);
    void SetUserActivityDetectable(bool detectable);
    void OnSleepTimerSettingsChange(const CSleepTimerSettings& settings);

    // A power-broadcast event type (PBT_*, platform/power/PowerBroadcast.h); the
    // data is not used. A power status that cannot be read raises.
    void ProcessPowerBroadcast(DWORD eventType, const void* eventData);
    // Off (1) or On (4); anything else is logged and ignored.
    void OnDisplayStateChange(std::int32_t state);
    void OnUserActivity();
    // A person who logs on is at the machine: the log-on counts as user activity
    // (the idle timers restart), whether the session told the service of it or a
    // look at the sessions found it.
    void OnUserLogon();
    // What brings the service's view of the sessions up to date (null: nothing).
    // Run on the timer thread, with no lock held, when the sleep timer has run
    // out and before the change is asked: a log-on not seen yet restarts the
    // timers first, so no idle change comes within the idle time of a log-on.
    void SetSessionRefresh(std::function<void()> refresh);
    void HandlePowerStatusChange();
    // The active scheme and whether the machine runs on battery; a default scheme
    // on mains power when they cannot be read (logged).
    void GetCurrentPowerSettings(CPowerScheme& scheme, bool& onBattery);

    // The steps of the timer thread, public so that callers and tests can drive
    // them one at a time. `cancel` ends a request made to the state-change manager.
    void EvaluateIdleState(std::stop_token cancel = {});
    // The gap test and, for a cause other than CauseNone (or a gap), the wake.
    void OnWake(std::int32_t cause);
    void CheckSystemActivity();
    void CheckSleepTimer(bool suspend, std::int64_t timeoutSeconds, std::stop_token cancel = {});
    // Restarts the user's idle time and the sleep timer; a reason is logged (at
    // most once per 30 seconds).
    void ResetIdleTimers(const char16_t* reason = nullptr);
    // Builds the measurer for the settings and makes them the settings in force
    // (they are kept even when the measurer cannot be built, which raises).
    void ConfigureMeasurer(const CSleepTimerSettings& settings);

    CSleepTimerSettings GetSleepTimerSettings() const;
    std::int64_t GetIdleStart() const;
    std::int64_t GetSleepTimerStart() const;

private:
    struct Reference {
        std::int64_t wallSeconds = 0;
        std::uint64_t sinceBoot = 0;
        std::uint64_t monotonic = 0;
    };

    plat::IClock& Clock() const;
    CEventStore& Store() const;
    IPowerSchemeUtils& Schemes() const;
    std::int64_t Now() const;

    void TimerThread(std::stop_token stop);
    bool IsRunning() const;
    void SampleCounters();
    void EnableCounter(const char16_t* name, std::int32_t threshold, bool (*present)(),
                       void (CSystemMeasurerPDH::*enable)(bool));
    // Under the data lock: the sleep timer is in use and has run out.
    bool SleepTimerRanOut(std::int64_t timeoutSeconds, std::int64_t* sleepIdle = nullptr) const;
    void CountUserActivity(const char16_t* reason);
    void RecordEvent(std::int32_t type, std::int32_t cause);
    void CommitStates();
    void SaveExceptionLogged(CExceptionRecord&& record) noexcept;
    std::int32_t CurrentState(std::int32_t stateType) const;
    // Seconds the machine has been away since the reference: the time it spent
    // suspended where the clock tells boot time apart from running time, else
    // the wall time since the last commit.
    std::int64_t GapSeconds() const;
    void RefreshReference();

    CEventStore* m_store;
    IPowerSchemeUtils* m_schemes;
    plat::IClock* m_clock;
    std::unique_ptr<IMonitorTicker> m_ticker;
    UserActivityMonitor* m_activity;

    std::mutex m_lifecycleLock;
    mutable std::recursive_mutex m_monitorLock;
    mutable std::recursive_mutex m_dataLock;

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopping{false};
    std::int64_t m_idleStart = 0;
    std::int64_t m_sleepTimerStart = 0;
    std::int64_t m_lastResetLog = 0;
    CPowerScheme m_currentScheme;
    CPowerSchemeValues m_activeValues;
    bool m_sleepFailureReported = false;
    bool m_displayFailureReported = false;
    bool m_userActivityDetectable = true;
    CSleepTimerSettings m_sleepTimer;
    IInitiateStateChangeInterface* m_stateChange = nullptr;
    std::function<void()> m_sessionRefresh;
    CSystemMeasurerPDH m_measurer;
    Reference m_reference;
    std::int32_t m_failedSamples = 0;
    std::int64_t m_lastSampleWarning = -1; // monotonic seconds; -1: none yet
    std::int64_t m_lastRebuildWarning = -1;

    // Last, so that it is joined before anything it uses goes.
    std::jthread m_thread;
};
