#pragma once
// The monitoring and store manager ties the monitor and the event store to the
// rest of the service. At start-up it opens the event store and starts the
// monitor; from the monitoring settings of the configuration manager it decides
// whether events are stored, moves the readers' commit points when sending or
// user-activity collection is switched on (so the server is not sent a backlog it
// never asked for), and keeps one daily Task Scheduler work item, "Kestrova Send
// Logs Task", which at the send time plus a random delay announces the day's data
// (ISendLogsReceiver). It passes the service's stop and the machine's shutdown on
// to the monitor.
//
// Threads and locks. Settings arrive on the configuration manager's threads with
// that manager's lock held; the manager's own lock comes next in the service's
// lock order, then the monitor's and the event store's. Every operation holds it,
// except DoIt (a work-item thread, takes no lock) and the two stops: those end
// the monitor's timer thread and wait for it, which must not happen while a lock
// the configuration manager's threads need is held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/CriticalSectionLock.h"
#include "common/QWTask.h"
#include "common/QXLog.h"
#include "kestrovaqx/config/ConfigListeners.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/monitoring/SendLogsReceiver.h"
#include "kestrovaqx/monitoring/WorkItemScheduler.h"
#include "platform/base/Clock.h"

class CEventStore;
class CMonitor;
class CScheduler;
class CSleepTimerSettings;
class IInitiateStateChangeInterface;

// What the manager works with. Every empty member means the process's own: the
// event store, the monitor, the data folder of the property service, the console
// user (CImpersonation), the process clock and random source.
struct MonitorAndStoreMgrCollaborators {
    CEventStore* store = nullptr;
    CMonitor* monitor = nullptr;
    std::u16string dataFolder;
    std::function<std::u16string()> loginUser;
    const plat::IClock* clock = nullptr;
    plat::IRandom* random = nullptr;
};

class CMonitorAndStoreMgr : public IQWTask, public IMonitorSettingsChangeListener, public ISleepTimerChangeListener {
    QX_CLASS_LOGGER("KestrovaQX.CMonitorAndStoreMgr")

public:
    static constexpr const char16_t* kSendLogsTaskName = u"Kestrova Send Logs Task";
    // The largest delay added to the send time, whatever the settings say.
    static constexpr std::int32_t kMaxSendDataOffset = 32767;

    using Collaborators = MonitorAndStoreMgrCollaborators;

    // The process's manager, wired to the process's collaborators.
    static CMonitorAndStoreMgr& GetInstance();

    explicit CMonitorAndStoreMgr(Collaborators collaborators = {});
    ~CMonitorAndStoreMgr() override;
    CMonitorAndStoreMgr(const CMonitorAndStoreMgr&) = delete;
    CMonitorAndStoreMgr& operator=(const CMonitorAndStoreMgr&) = delete;

    // Start-up, after the state-change manager and before the configuration is
    // loaded: keeps the scheduler (not owned; it must outlive the manager's use of
    // it), opens the event store "EventStore.dat" in the data folder unless it is
    // open already, and starts the monitor with the state-change interface (not
    // owned; null: the monitor asks for no idle standby). A null scheduler raises
    // the sanity failure "Null pScheduler argument"; a store or monitor that
    // cannot start raises to the caller.
    void Init(CScheduler* scheduler, IInitiateStateChangeInterface* stateChange);
    void Init(IWorkItemScheduler* scheduler, IInitiateStateChangeInterface* stateChange);

    // The configuration manager's notice (register the manager with
    // CClientConfigMgr::AddMonitorSettingsChangeListener). Settings applied before
    // Init raise the sanity failure "m_pScheduler is NULL" (the settings are kept);
    // a scheduler failure is recorded (exception code 13) and logged, not raised.
    void OnMonitorSettingsChange(const CMonitorSettings& settings) override;
    // A session agent is missing from a user session: monitoring goes off (and the
    // idle timer with it) for the rest of the process, whatever settings come.
    void ReapplyMonitorSettings();
    void OnSleepTimerSettingsChange(const CSleepTimerSettings& settings) override;
    // The machine is shutting down: the monitor stops (cause 2001).
    void OnShutdown();
    // The service stops: the monitor stops (cause 2003).
    void OnServiceStop();

    // The daily work item: always runs at once.
    void Prompt(TaskPromptResult& result) override;
    void DoIt() override;

    // Who hears the daily announcement (not owned); null means nobody.
    void SetSendLogsReceiver(ISendLogsReceiver* receiver) noexcept;

    // The settings last applied, with the delayed send time.
    CMonitorSettings GetMonitorSettings() const;
    // The daily work item's id; 0 when none is registered.
    std::int32_t GetTaskId() const;
    bool AreAgentsMissing() const;

private:
    void OnMonitorSettingsChangeImp(const CMonitorSettings& settings, bool agentsMissing);
    // Moves the kept send time on by a random delay of 0 to the kept
    // MaxSendDataOffset (kept within 0 to kMaxSendDataOffset) seconds, past
    // midnight when it gets there.
    void StaggerMonitoringSendDataTime();
    // Daily from today's local date, at the kept send time.
    TaskSchedule MakeDailySchedule() const;
    void RecordScheduleError(const char16_t* error) noexcept;

    CEventStore& Store() const;
    CMonitor& Monitor() const;
    const plat::IClock& Clock() const;
    plat::IRandom& Random() const;

    Collaborators m_collaborators;
    mutable CCriticalSection m_lock;
    std::int32_t m_taskId = 0;
    IWorkItemScheduler* m_scheduler = nullptr;
    // The wrapper around a CScheduler given to Init.
    std::unique_ptr<CSchedulerWorkItems> m_ownedScheduler;
    bool m_settingsReceived = false;
    bool m_agentsMissing = false;
    CMonitorSettings m_monitorSettings{-1};
    std::atomic<ISendLogsReceiver*> m_receiver{nullptr};
};
