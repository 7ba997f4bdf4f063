#include "kestrovaqx/monitoring/MonitorAndStoreMgr.h"

#include <algorithm>
#include <ctime>

#include "common/ErrorReporting.h"
#include "common/Impersonation.h"
#include "common/PropertyService.h"
#include "common/SCException.h"
#include "common/Scheduler.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/config/SleepTimerSettings.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/monitoring/Monitor.h"

namespace {

constexpr const char16_t* kScheduleErrorText = u"Could not schedule rollup of monitoring data";

CNoSendLogsReceiver g_noReceiver;

} // namespace

CMonitorAndStoreMgr& CMonitorAndStoreMgr::GetInstance()
{
    static CMonitorAndStoreMgr instance;
    return instance;
}

CMonitorAndStoreMgr::CMonitorAndStoreMgr(Collaborators collaborators) : m_collaborators(std::move(collaborators))
{
    if (!m_collaborators.loginUser) {
        m_collaborators.loginUser = [] { return CImpersonation::GetInstance().GetLoginUser(); };
    }
}

CMonitorAndStoreMgr::~CMonitorAndStoreMgr() = default;

CEventStore& CMonitorAndStoreMgr::Store() const
{
    return m_collaborators.store ? *m_collaborators.store : CEventStore::GetInstance();
}

CMonitor& CMonitorAndStoreMgr::Monitor() const
{
    return m_collaborators.monitor ? *m_collaborators.monitor : CMonitor::GetInstance();
}

const plat::IClock& CMonitorAndStoreMgr::Clock() const
{
    return m_collaborators.clock ? *m_collaborators.clock : plat::Clock();
}

plat::IRandom& CMonitorAndStoreMgr::Random() const
{
    return m_collaborators.random ? *m_collaborators.random : plat::Random();
}

// ---------------------------------------------------------------------------
// Start and stop

void CMonitorAndStoreMgr::Init(CScheduler* scheduler, IInitiateStateChangeInterface* stateChange)
{
    CTraceScope trace(u"CMonitorAndStoreMgr::Init");
    CCriticalSectionLock lock(m_lock);
    if (!scheduler) ThrowSanityFailureA(QX_HERE, "Null pScheduler argument");
    if (!m_ownedScheduler || &m_ownedScheduler->GetScheduler() != scheduler) {
        m_ownedScheduler = std::make_unique<CSchedulerWorkItems>(*scheduler);
    }
    Init(m_ownedScheduler.get(), stateChange);
}

void CMonitorAndStoreMgr::Init(IWorkItemScheduler* scheduler, IInitiateStateChangeInterface* stateChange)
{
    CTraceScope trace(u"CMonitorAndStoreMgr::Init");
    CCriticalSectionLock lock(m_lock);
    if (!scheduler) ThrowSanityFailureA(QX_HERE, "Null pScheduler argument");
    m_scheduler = scheduler;

    CEventStore& store = Store();
    if (!store.IsOpen()) {
        const std::u16string folder =
            m_collaborators.dataFolder.empty() ? CPropertyService::GetInstance().GetDataDir() : m_collaborators.dataFolder;
        // An empty folder would put the store in whatever the working folder is.
        if (folder.empty()) ThrowSanityFailure(QX_HERE, u"The data folder for the event store is not known.");
        store.Open(folder, CEventStore::kFileName);
    }
    Monitor().Start(stateChange);
}

// The monitor's stop joins its timer thread, which may be inside the state-change
// manager; holding this manager's lock meanwhile could hold up the configuration
// manager's threads behind a user's countdown, so neither stop takes it. The
// monitor serialises its own start, stop and settings.
void CMonitorAndStoreMgr::OnShutdown()
{
    CTraceScope trace(u"CMonitorAndStoreMgr::OnShutdown");
    Monitor().OnShutdown();
}

void CMonitorAndStoreMgr::OnServiceStop()
{
    CTraceScope trace(u"CMonitorAndStoreMgr::OnServiceStop");
    Monitor().OnServiceStop();
}

void CMonitorAndStoreMgr::OnSleepTimerSettingsChange(const CSleepTimerSettings& settings)
{
    CTraceScope trace(u"CMonitorAndStoreMgr::OnSleepTimerSettingsChange");
    CCriticalSectionLock lock(m_lock);
    Monitor().OnSleepTimerSettingsChange(settings);
}

// ---------------------------------------------------------------------------
// Settings

void CMonitorAndStoreMgr::OnMonitorSettingsChange(const CMonitorSettings& settings)
{
    CTraceScope trace(u"CMonitorAndStoreMgr::OnMonitorSettingsChange");
    CCriticalSectionLock lock(m_lock);
    OnMonitorSettingsChangeImp(settings, m_agentsMissing);
}

void CMonitorAndStoreMgr::ReapplyMonitorSettings()
{
    CTraceScope trace(u"CMonitorAndStoreMgr::ReapplyMonitorSettings");
    CCriticalSectionLock lock(m_lock);
    const CMonitorSettings kept = m_monitorSettings;
    OnMonitorSettingsChangeImp(kept, true);
}

void CMonitorAndStoreMgr::OnMonitorSettingsChangeImp(const CMonitorSettings& settings, bool agentsMissing)
{
    CTraceScope trace(u"CMonitorAndStoreMgr::OnMonitorSettingsChangeImp");
    CCriticalSectionLock lock(m_lock);

    // Commit points move only on a switch from off to on: the first settings after
    // start-up find the points where the last run of the service left them.
    const bool wasSending =
        m_settingsReceived && m_monitorSettings.IsEnabled() && m_monitorSettings.GetSendDataToServer();
    const bool willSend = settings.IsEnabled() && settings.GetSendDataToServer();
    const bool sendingSwitchedOn = m_settingsReceived && willSend && !wasSending;
    const bool userActivitySwitchedOn = m_settingsReceived && willSend && settings.GetCollectUserActivityData() &&
                                        !(wasSending && m_monitorSettings.GetCollectUserActivityData());

    m_settingsReceived = true;
    m_monitorSettings = settings;
    m_agentsMissing = agentsMissing;

    try {
        if (!m_scheduler) ThrowSanityFailureA(QX_HERE, "m_pScheduler is NULL");
        if (m_taskId != 0) {
            m_scheduler->RemoveTask(m_taskId);
            m_taskId = 0;
        }
        m_scheduler->CleanupOrphanedTasks(kSendLogsTaskName);
        Monitor().SetUserActivityDetectable(!m_agentsMissing);

        if (m_monitorSettings.IsEnabled() && !m_agentsMissing) {
            Log(qxlog::Info(), u"New monitoring settings were received; monitoring is enabled.");
            Monitor().SetStoreMonitorEvents(true);
            if (sendingSwitchedOn) Store().MoveStateRollupCommitPoint();
            if (userActivitySwitchedOn) Store().MoveTransitionCommitPoints();

            if (m_monitorSettings.GetSendDataToServer()) {
                StaggerMonitoringSendDataTime();
                Log(qxlog::Debug(), u"Calling GetSendLogsTime");
                Log(qxlog::Debug(), u"Setting spec.scheduledTime");
                const TaskSchedule schedule = MakeDailySchedule();
                Log(qxlog::Debug(), u"Calling m_pScheduler->AddTask");
                m_taskId = m_scheduler->AddTask(schedule, this, kSendLogsTaskName);
                Log(qxlog::Debug(),
                    u"CKestrovaQXModel::EnforceMonitorSettings -> rollup/send logs scheduled for "
                    u"{0:%02d}:{1:%02d}:{2:%02d}",
                    static_cast<int>(schedule.startHour), static_cast<int>(schedule.startMinute),
                    static_cast<int>(schedule.startSecond));
            }
            Log(qxlog::Debug(), u"CKestrovaQXModel::EnforceMonitorSettings -> monitoring started");
        } else {
            if (!m_monitorSettings.IsEnabled()) {
                Log(qxlog::Warn(), u"Monitoring is not enabled so we are not monitoring.");
            } else {
                Log(qxlog::Warn(),
                    u"Monitoring was disabled since KestrovaSession.exe is not running in all user sessions.");
            }
            Monitor().SetStoreMonitorEvents(false);
        }
    } catch (const CSCException& e) {
        RecordScheduleError(e.GetMessage());
    }
}

void CMonitorAndStoreMgr::RecordScheduleError(const char16_t* error) noexcept
{
    Log(qxlog::Error(), u"Could not schedule rollup of monitoring data, error={0:%s}", error);
    try {
        CExceptionRecord record = MakeScheduleErrorException(m_collaborators.loginUser(), kScheduleErrorText);
        Store().SaveException(record);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Could not record the failed scheduling of the monitoring data.");
    }
}

void CMonitorAndStoreMgr::StaggerMonitoringSendDataTime()
{
    CTraceScope trace(u"CMonitorAndStoreMgr::StaggerMonitoringSendDataTime");
    CCriticalSectionLock lock(m_lock);
    // A negative offset means no delay; a huge one is held to the largest delay the
    // service has ever drawn, so a mistyped setting cannot push the send by days.
    const auto maxOffset =
        static_cast<std::uint32_t>(std::clamp(m_monitorSettings.GetMaxSendDataOffset(), 0, kMaxSendDataOffset));
    // A full 32-bit draw keeps the modulo's bias below one in a hundred thousand.
    const std::uint32_t delay = Random().Next() % (maxOffset + 1);
    FILETIME sendTime = 0;
    m_monitorSettings.GetSendDataTime(sendTime);
    m_monitorSettings.SetSendDataTime(sendTime + static_cast<FILETIME>(delay) * plat::kTicksPerSecond);
    Log(qxlog::Debug(), u"The send time was moved on by {0:%u} of at most {1:%u} seconds.", delay, maxOffset);
}

TaskSchedule CMonitorAndStoreMgr::MakeDailySchedule() const
{
    TaskSchedule schedule;
    FILETIME sendTime = 0;
    m_monitorSettings.GetSendDataTime(sendTime);
    FileTimeToTimeOfDay(sendTime, schedule.startHour, schedule.startMinute, schedule.startSecond);
    schedule.recurring = true;
    schedule.recurrence = kTaskRecurrenceDaily;

    const std::time_t now = static_cast<std::time_t>(Clock().NowUnixSeconds());
    std::tm local{};
    if (!localtime_r(&now, &local)) ThrowSanityFailure(QX_HERE, u"The local date of {0:%I64d} is not known.", now);
    schedule.beginDay = static_cast<std::uint8_t>(local.tm_mday);
    schedule.beginMonth = static_cast<std::uint8_t>(local.tm_mon + 1);
    schedule.beginYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    return schedule;
}

// ---------------------------------------------------------------------------
// The daily work item

void CMonitorAndStoreMgr::Prompt(TaskPromptResult& result)
{
    CTraceScope trace(u"CMonitorAndStoreMgr::Prompt");
    result.action = 0;
    result.hours = 0;
}

void CMonitorAndStoreMgr::DoIt()
{
    CTraceScope trace(u"CMonitorAndStoreMgr::DoIt");
    Log(qxlog::Info(), u"The scheduler notified us that it is time to send our monitoring data.");
    ISendLogsReceiver* receiver = m_receiver.load();
    (receiver ? *receiver : static_cast<ISendLogsReceiver&>(g_noReceiver)).OnTimeToSendLogs();
}

void CMonitorAndStoreMgr::SetSendLogsReceiver(ISendLogsReceiver* receiver) noexcept { m_receiver.store(receiver); }

// ---------------------------------------------------------------------------
// State

CMonitorSettings CMonitorAndStoreMgr::GetMonitorSettings() const
{
    CCriticalSectionLock lock(m_lock);
    return m_monitorSettings;
}

std::int32_t CMonitorAndStoreMgr::GetTaskId() const
{
    CCriticalSectionLock lock(m_lock);
    return m_taskId;
}

bool CMonitorAndStoreMgr::AreAgentsMissing() const
{
    CCriticalSectionLock lock(m_lock);
    return m_agentsMissing;
}
