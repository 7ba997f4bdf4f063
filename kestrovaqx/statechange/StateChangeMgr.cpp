#include "kestrovaqx/statechange/StateChangeMgr.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>

#include "common/ErrorReporting.h"
#include "common/Impersonation.h"
#include "common/SCException.h"
#include "common/Scheduler.h"
#include "common/Thread.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"
#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "platform/power/PowerSettingGuids.h"

namespace {

CStateChangeExecutor::Parts ExecutorParts(const CStateChangeMgr::Parts& parts, CApplicationProtectionMgr& protection,
                                          IConfigExceptionRecorder* recorder)
{
    CStateChangeExecutor::Parts out;
    out.sessions = parts.sessions;
    out.protection = &protection;
    out.transitions = parts.transitions;
    out.schemes = parts.schemes;
    out.recorder = recorder;
    out.clock = parts.clock;
    return out;
}

CPowerTimeouts Timeouts(const CPowerSchemeValues& values)
{
    return {static_cast<std::uint32_t>(values.MonitorsOffAfter), static_cast<std::uint32_t>(values.DisksOffAfter),
            static_cast<std::uint32_t>(values.StandbyAfter), static_cast<std::uint32_t>(values.HibernateAfter)};
}

const CPowerSchemeValues& Block(const CPowerScheme& scheme, bool onBattery)
{
    return onBattery ? scheme.DCValues() : scheme.ACValues();
}

// The system's own schemes are the user's: the client creates and changes only
// schemes it manages.
bool IsSystemScheme(const GUID& guid)
{
    return guid == GUID_MAX_POWER_SAVINGS || guid == GUID_MIN_POWER_SAVINGS || guid == GUID_TYPICAL_POWER_SAVINGS;
}

CPowerScheme MakeScheme(const CQuorlanPowerScheme& source, const std::u16string& guid, bool requirePassword)
{
    CPowerScheme scheme;
    scheme.SetGUID(guid);
    scheme.SetName(source.Name);
    scheme.ACValues() = source.PluggedIn;
    scheme.DCValues() = source.Batteries;
    scheme.SetRequirePasswordOnWake(requirePassword);
    return scheme;
}

std::uint32_t ErrorOf(const std::exception& e)
{
    const auto* os = dynamic_cast<const COSException*>(&e);
    return os != nullptr ? static_cast<std::uint32_t>(os->GetCode()) : 0u;
}

constexpr const char16_t* kSchemeTaskName = u"Kestrova Scheme Task";
constexpr const char16_t* kStateChangeTaskName = u"Kestrova State Change Task";

std::tm LocalToday(const plat::IClock& clock)
{
    const std::time_t now = static_cast<std::time_t>(clock.NowUnixSeconds());
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) ThrowSanityFailure(QX_HERE, u"localtime_r failed with {0:%i}", errno);
    return local;
}

bool ConfiguredAdaptiveEnabled() { return CClientConfigMgr::GetInstance().GetAdaptiveEnabled(); }

CStateChangeMgr::WakeSettings ConfiguredWakeSettings()
{
    const CClientConfigMgr& config = CClientConfigMgr::GetInstance();
    return {config.GetPreventNarcolepsy(), config.GetDefaultNarcolepsyDurationSeconds()};
}

// Marks the change that holds the manager lock, for requests that meet it.
class CChangeInProgress {
public:
    CChangeInProgress(std::atomic<std::int32_t>& mark, std::int32_t target)
        : m_mark(mark), m_previous(mark.exchange(target))
    {
    }
    ~CChangeInProgress() { m_mark = m_previous; }
    CChangeInProgress(const CChangeInProgress&) = delete;
    CChangeInProgress& operator=(const CChangeInProgress&) = delete;

private:
    std::atomic<std::int32_t>& m_mark;
    const std::int32_t m_previous;
};

} // namespace

CSessionProxy& CStateChangeMgr::GetSessionProxy() { return CSessionProxy::GetInstance(); }

CStateChangeMgr& CStateChangeMgr::GetInstance()
{
    static CStateChangeMgr manager([] {
        Parts parts;
        parts.sessions = &GetSessionProxy();
        return parts;
    }());
    return manager;
}

CStateChangeMgr::CStateChangeMgr(const Parts& parts)
    : m_sessions(*parts.sessions),
      m_recorder(parts.recorder != nullptr ? parts.recorder : &m_storeRecorder),
      m_clock(parts.clock != nullptr ? *parts.clock : plat::Clock()),
      m_loginUser(parts.loginUser),
      m_wakeSettings(parts.wakeSettings ? parts.wakeSettings : ConfiguredWakeSettings),
      m_adaptiveEnabled(parts.adaptiveEnabled ? parts.adaptiveEnabled : ConfiguredAdaptiveEnabled),
      m_protection(parts.enumerator, m_recorder),
      m_executor(ExecutorParts(parts, m_protection, m_recorder)),
      m_narcolepsy(parts.clock),
      m_schemes(parts.schemes != nullptr ? parts.schemes : GetPowerSchemeUtils())
{
    m_powerTask = std::make_shared<CPowerTask>(*this);
    m_worker = std::thread([this] { WorkerLoop(); });
}

CStateChangeMgr::~CStateChangeMgr()
{
    // The process's manager goes with the static objects, after the service's
    // stop has run: only the threads are ended here, nothing is logged.
    m_sleepTimer = nullptr;
    m_stop.request_stop();
    StopWorker();
    m_executor.OnServiceStop();
    m_narcolepsy.Cancel();
    m_keepAwake.Allow();
    if (m_queryThread.joinable()) m_queryThread.join();
    JoinTaskQueries();
}

void CStateChangeMgr::Init(CScheduler* scheduler, ISleepTimerChangeListener* sleepTimer)
{
    if (scheduler == nullptr) ThrowSanityFailure(QX_HERE, u"pScheduler argument is NULL");
    // A service started again in the same process after a stop.
    bool restart = false;
    {
        std::lock_guard lock(m_workerMutex);
        restart = m_workerStop;
        m_workerStop = false;
    }
    if (restart) {
        if (m_worker.joinable()) m_worker.join();
        {
            std::lock_guard queries(m_taskQueryMutex);
            m_stop = std::stop_source();
        }
        m_executor.OnServiceStart();
        m_worker = std::thread([this] { WorkerLoop(); });
    }
    m_sleepTimer = sleepTimer;
    {
        Lock lock(m_lock);
        m_scheduler = scheduler;
    }
    m_protection.Init(scheduler);
    m_protection.SetListener(this);
}

void CStateChangeMgr::SetSleepTimerListener(ISleepTimerChangeListener* sleepTimer) { m_sleepTimer = sleepTimer; }

void CStateChangeMgr::OnServiceStop(bool machineShutdown)
{
    CTraceScope trace(u"CStateChangeMgr::OnServiceStop");
    // First without the lock: a change in progress may hold it for the users'
    // countdown, which this ends.
    m_stop.request_stop();
    StopWorker();
    try {
        Lock lock(m_lock);
        Log(qxlog::Info(), u"Performing cleanup for the state change manager.");
        m_protection.OnServiceStop();
        // On a machine shutdown the enforced scheme stays for the next start.
        if (!machineShutdown) RestorePowerSettings();
        m_executor.OnServiceStop();
        m_narcolepsy.Cancel();
        m_keepAwake.Allow();
        if (m_queryThread.joinable()) m_queryThread.join();
        JoinTaskQueries();
        m_sleepTimer = nullptr;
        // The tasks call into this manager: none outlives its stop.
        try {
            RemoveProfileTasks();
        } catch (const CSCException& e) {
            Log(qxlog::Error(), u"The profile's tasks could not all be removed, error={0:%s}", e.GetMessage());
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Unexpected exception in CStateChangeMgr::HandleStop");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Unexpected exception in CStateChangeMgr::HandleStop");
    }
}

// ---------------------------------------------------------------------------
// Decisions and requests

void CStateChangeMgr::OnPowerSettingsChanged(const CPowerScheme& previous, const CPowerScheme& current, bool onBattery)
{
    // The monitor's thread does not wait for a change in progress.
    Post([this, previous, current, onBattery] { ApplyPowerSettingsChange(previous, current, onBattery); });
}

bool CStateChangeMgr::IsStateChangeAllowed(const _STATE_CHANGE_QUERY& query, bool logRefusals)
{
    CTraceScope trace(u"CStateChangeMgr::IsStateChangeAllowed");
    if (m_wowProxy) {
        if (logRefusals) Log(qxlog::Info(), u"State change not allowed because client is a WOL proxy.");
        return false;
    }
    if (query.Origin == OriginSleepTimer && m_alwaysOn) {
        Log(qxlog::Warn(), u"Prevented state change from the sleep timer since \"AlwaysOn\" is set to true.");
        return false;
    }
    if (query.Force != 0) return true;
    // A hibernation is also a sleep: applications protecting either stop it.
    const std::int32_t transitions = (query.TargetState == CPU_STATE_SUSPEND || query.TargetState == CPU_STATE_HIBERNATE)
                                         ? CpuStateToProtectedTransitions(query.TargetState)
                                         : CProtectedAppSettings::Shutdown;
    m_protection.ReportRunningProtApps(transitions);
    if (m_protection.AreProtectedAppsRunning(transitions, CProtectedAppSettings::StopTransition)) {
        if (logRefusals) Log(qxlog::Info(), u"State change not allowed because protected applications are running.");
        return false;
    }
    return true;
}

std::unique_lock<std::recursive_mutex> CStateChangeMgr::LockForRequest(std::int32_t target)
{
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    // Held by a change (or, briefly, by a notice): one change at a time.
    if (const std::int32_t current = m_changeInProgress.load(); current != CPU_STATE_NONE) {
        Log(qxlog::Info(), u"A change to {0:%s} is in progress; the change to {1:%s} waits until it has ended.",
            CpuStateToTargetText(current), CpuStateToTargetText(target));
        m_requestsKeptWaiting.Increment();
    }
    lock.lock();
    return lock;
}

std::int32_t CStateChangeMgr::InitiateStateChange(_STATE_CHANGE_QUERY& query, std::stop_token cancel)
{
    CTraceScope trace(u"CStateChangeMgr::InitiateStateChange");
    const auto lock = LockForRequest(query.TargetState);
    const CChangeInProgress inProgress(m_changeInProgress, query.TargetState);
    const bool serverShutdown = query.Origin == OriginServer && query.TargetState == CPU_STATE_OFF;
    if (!serverShutdown && !IsStateChangeAllowed(query, true)) return 2;

    std::u16string answeredBy;
    const std::optional<std::int32_t> answer = AskUsers(query, cancel, answeredBy);
    if (!answer) return 2;
    if (*answer == 0) {
        ChangeState(query.TargetState, query.Reboot != 0, query.Force != 0);
        return 0;
    }
    if (answeredBy.empty()) answeredBy = LoginUser();
    if (*answer > 0) {
        Log(qxlog::Info(), u"{0:%s} delayed the change to {1:%s} by {2:%d} hours.", answeredBy,
            CpuStateToTargetText(query.TargetState), *answer);
        Save(MakeStateChangeDelayedException(answeredBy, query.TargetState, *answer));
        return 1;
    }
    Log(qxlog::Info(), u"{0:%s} skipped the change to {1:%s}.", answeredBy, CpuStateToTargetText(query.TargetState));
    Save(MakeStateChangeSkippedException(answeredBy, query.TargetState));
    return 2;
}

std::optional<std::int32_t> CStateChangeMgr::AskUsers(const _STATE_CHANGE_QUERY& query, std::stop_token cancel,
                                                      std::u16string& answeredBy)
{
    if (m_query) {
        std::lock_guard pending(m_query->mutex);
        if (!m_query->done) {
            Log(qxlog::Warn(), u"A session agent has not yet answered an earlier power change; this one is not made.");
            return std::nullopt;
        }
    }
    if (m_queryThread.joinable()) m_queryThread.join();
    if (m_stop.stop_requested() || cancel.stop_requested()) return std::nullopt;

    auto pending = std::make_shared<PendingQuery>();
    m_query = pending;
    m_queryThread = StartQuery(pending, query, u"CStateChangeMgr::InitiateStateChange");
    return AwaitAnswer(*pending, query, cancel, m_stop.get_token(),
                       u"The users' answer to the change to {0:%s} is no longer awaited: the requester stopped.",
                       u"No answer from the users to the change to {0:%s} within {1:%d} seconds; it is not made.",
                       answeredBy);
}

std::thread CStateChangeMgr::StartQuery(std::shared_ptr<PendingQuery> pending, const _STATE_CHANGE_QUERY& query,
                                        const char16_t* caller)
{
    return std::thread([this, pending = std::move(pending), copy = query, caller] {
        std::u16string user;
        std::int32_t answer = -1;
        try {
            answer = m_sessions.QueryChangeState(copy, &user);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, caller);
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, caller);
        }
        {
            std::lock_guard lock(pending->mutex);
            pending->done = true;
            pending->answer = answer;
            pending->user = std::move(user);
        }
        pending->cv.notify_all();
    });
}

std::optional<std::int32_t> CStateChangeMgr::AwaitAnswer(PendingQuery& pending, const _STATE_CHANGE_QUERY& query,
                                                         std::stop_token cancel, std::stop_token stop,
                                                         const char16_t* stoppedText, const char16_t* timedOutText,
                                                         std::u16string& answeredBy)
{
    const auto wake = [&pending] {
        { std::lock_guard lock(pending.mutex); }
        pending.cv.notify_all();
    };
    std::stop_callback onCancel(cancel, wake);
    std::stop_callback onStop(stop, wake);
    const std::uint64_t allowed =
        static_cast<std::uint64_t>(std::max(query.CountdownMinutes, 0)) * 60 + kQueryMargin.count();
    const std::uint64_t deadline = m_clock.Monotonic() + allowed * plat::kTicksPerSecond;
    std::unique_lock lock(pending.mutex);
    m_clock.WaitUntil(deadline, lock, pending.cv,
                      [&] { return pending.done || cancel.stop_requested() || stop.stop_requested(); });
    if (pending.done) {
        answeredBy = pending.user;
        return pending.answer;
    }
    if (cancel.stop_requested() || stop.stop_requested())
        Log(qxlog::Info(), stoppedText, CpuStateToTargetText(query.TargetState));
    else
        Log(qxlog::Warn(), timedOutText, CpuStateToTargetText(query.TargetState), static_cast<std::int32_t>(allowed));
    return std::nullopt;
}

void CStateChangeMgr::ChangeState(std::int32_t target, bool reboot, bool force)
{
    CTraceScope trace(u"CStateChangeMgr::ChangeState");
    // A profile task's change comes here directly, its users asked already.
    const auto lock = LockForRequest(target);
    const CChangeInProgress inProgress(m_changeInProgress, target);
    m_executor.ChangeState(target, reboot, force);
}

void CStateChangeMgr::OnServerShutdownCommand(std::u16string_view notice, std::int32_t force,
                                              std::int32_t delayMinutes, std::int32_t reboot)
{
    CTraceScope trace(u"CStateChangeMgr::OnServerShutdownCommand");
    Log(qxlog::Info(), u"Shutting down on command from server");
    _STATE_CHANGE_QUERY query(OriginServer);
    query.TargetState = CPU_STATE_OFF;
    query.SetMessage(notice);
    query.CountdownMinutes = delayMinutes;
    query.Force = force != 0 ? 1 : 0;
    query.Reboot = reboot != 0 ? 1 : 0;
    InitiateStateChange(query, {});
}

void CStateChangeMgr::OnServerSuspendCommand(std::u16string_view notice, std::int32_t delayMinutes)
{
    CTraceScope trace(u"CStateChangeMgr::OnServerSuspendCommand");
    Log(qxlog::Info(), u"Suspending on command from server");
    _STATE_CHANGE_QUERY query(OriginServer);
    query.TargetState = CPU_STATE_SUSPEND;
    query.SetMessage(notice);
    query.CountdownMinutes = delayMinutes;
    InitiateStateChange(query, {});
}

void CStateChangeMgr::OnWake()
{
    CTraceScope trace(u"CStateChangeMgr::OnWake");
    Lock lock(m_lock);
    ActivatePowerSchemeLocked();
    const WakeSettings settings = m_wakeSettings();
    if (settings.preventNarcolepsy) {
        // The setting is a number of minutes, whatever its name says.
        m_narcolepsy.Start(static_cast<std::uint32_t>(std::max(settings.narcolepsyMinutes, 0)));
    } else {
        Log(qxlog::Info(), u"Not preventing narcolepsy since this is not specified in the registry.");
    }
}

void CStateChangeMgr::OnUserLogin() { PostSchemeActivation(u"CStateChangeMgr::OnUserLogin"); }

void CStateChangeMgr::OnNoUsersLoggedIn() { PostSchemeActivation(u"CStateChangeMgr::OnNoUsersLoggedIn"); }

void CStateChangeMgr::PostSchemeActivation(const char16_t* operation)
{
    // Each notice's activation stands for those queued before it that have not
    // begun: a burst of log-ons (a terminal server's morning) activates the
    // scheme once, with one look for protected applications, where each would
    // make its own. It runs where the last of them was queued, after every
    // notice that came before. One still last in the queue already does: the
    // queue grows by no more than one activation however many log-ons come
    // (any user with a session can send them) while the worker waits.
    {
        std::lock_guard lock(m_workerMutex);
        if (m_workerStop) {
            Log(qxlog::Debug(), u"A log-on notice arrived after the state change manager stopped; ignored.");
            return;
        }
        if (!m_notices.empty() && m_activationLast) return;
        m_activationLast = true;
        const std::uint64_t number = ++m_schemeActivationsQueued;
        m_notices.push_back([this, number, operation] {
            {
                std::lock_guard queued(m_workerMutex);
                if (number != m_schemeActivationsQueued) return;
            }
            CTraceScope trace(operation);
            ActivatePowerSchemeLocked();
        });
    }
    m_workerCv.notify_one();
}

// ---------------------------------------------------------------------------
// Notices

void CStateChangeMgr::OnProtectedStatusChange()
{
    Post([this] {
        UpdateThreadExecutionState();
        UpdateSleepTimerSettings();
    });
}

void CStateChangeMgr::OnProfileSettingsChange(const CProfileSettings& settings)
{
    Post([this, profile = settings] { ApplyProfile(profile); });
}

void CStateChangeMgr::OnAppProtSettingsChange(const CAppProtSettings& settings)
{
    Post([this, copy = settings] {
        m_protection.OnAppProtSettingsChanged(copy);
        UpdateThreadExecutionState();
        try {
            m_sessions.OnConfigurationChanged(copy);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"The sessions could not be told of the new configuration.");
        }
    });
}

void CStateChangeMgr::OnWOWSettingsChange(bool isProxy)
{
    Post([this, isProxy] {
        m_wowProxy = isProxy;
        UpdateThreadExecutionState();
    });
}

void CStateChangeMgr::OnAlwaysOnSettingsChange(bool alwaysOn)
{
    Post([this, alwaysOn] {
        m_alwaysOn = alwaysOn;
        UpdateThreadExecutionState();
    });
}

void CStateChangeMgr::Post(std::function<void()> notice)
{
    {
        std::lock_guard lock(m_workerMutex);
        if (m_workerStop) {
            Log(qxlog::Debug(), u"A settings notice arrived after the state change manager stopped; ignored.");
            return;
        }
        m_notices.push_back(std::move(notice));
        m_activationLast = false;
    }
    m_workerCv.notify_one();
}

void CStateChangeMgr::WorkerLoop()
{
    SetCurrentThreadName(u"StateChange");
    for (;;) {
        std::function<void()> notice;
        {
            std::unique_lock lock(m_workerMutex);
            m_workerCv.wait(lock, [this] { return m_workerStop || !m_notices.empty(); });
            if (m_workerStop) return;
            notice = std::move(m_notices.front());
            m_notices.pop_front();
        }
        try {
            Lock lock(m_lock);
            notice();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"A settings notice of the state change manager failed.");
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"A settings notice of the state change manager failed.");
        }
        m_noticesApplied.Increment();
    }
}

void CStateChangeMgr::StopWorker()
{
    {
        std::lock_guard lock(m_workerMutex);
        m_workerStop = true;
        m_notices.clear();
    }
    m_workerCv.notify_all();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
}

// ---------------------------------------------------------------------------
// Keep-awake and the sleep timer

void CStateChangeMgr::UpdateThreadExecutionState()
{
    bool prevent = false;
    if (m_alwaysOn || m_wowProxy) {
        prevent = true;
    } else if (m_protection.IsSleepProtectionConfigured()) {
        prevent = m_protection.AreProtectedAppsRunning(CProtectedAppSettings::Sleep,
                                                       CProtectedAppSettings::StopTransition) ||
                  m_protection.AreProtectedAppsRunning(CProtectedAppSettings::Sleep, CProtectedAppSettings::RunScript);
    }
    if (prevent)
        m_keepAwake.Prevent();
    else
        m_keepAwake.Allow();
}

CSleepTimerSettings CStateChangeMgr::ComputeSleepTimerSettings()
{
    Lock lock(m_lock);
    const bool enforced = m_profile.IsEnabled();
    CSleepTimerSettings settings;
    if (m_protection.IsSleepProtectionConfigured() &&
        m_protection.AreProtectedAppsRunning(CProtectedAppSettings::Sleep, CProtectedAppSettings::RunScript)) {
        // The system's own sleep is held off while these run: the service puts
        // the PC to sleep itself at the system's time-out, after their scripts.
        if (enforced) {
            CQuorlanPowerScheme scheme;
            m_profile.GetCurrentScheme(scheme);
            if (scheme.GetSleepTimerSettings().Enabled) settings = scheme.GetSleepTimerSettings();
        }
        settings.IdleThreshold = 0;
        return settings;
    }
    if (enforced) {
        CQuorlanPowerScheme scheme;
        m_profile.GetCurrentScheme(scheme);
        return scheme.GetSleepTimerSettings();
    }
    settings.Enabled = 0;
    return settings;
}

void CStateChangeMgr::UpdateSleepTimerSettings()
{
    ISleepTimerChangeListener* listener = m_sleepTimer;
    if (listener == nullptr) {
        Log(qxlog::Debug(), u"No monitor to hand the sleep timer settings to.");
        return;
    }
    listener->OnSleepTimerSettingsChange(ComputeSleepTimerSettings());
}

// ---------------------------------------------------------------------------

void CStateChangeMgr::Save(CExceptionRecord record)
{
    try {
        m_recorder->SaveException(record);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The state change record was not saved.");
    }
}

std::u16string CStateChangeMgr::LoginUser()
{
    try {
        return m_loginUser ? m_loginUser() : CImpersonation::GetInstance().GetLoginUser();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The logged-on user could not be read.");
        return {};
    }
}

// ---------------------------------------------------------------------------
// Profile enforcement

void CStateChangeMgr::ApplyProfile(const CProfileSettings& profile)
{
    CTraceScope trace(u"CStateChangeMgr::OnProfileSettingsChange");
    if (m_schemeState == SchemeNothingRecorded) {
        Save(MakeOriginalPowerSchemeException(LoginUser(), Timeouts(GetPowerTimeoutValues())));
        m_schemeState = SchemeOriginalRecorded;
    }
    if (m_schemeState == SchemeEnforcing && profile.GetId() != m_profile.GetId()) {
        Log(qxlog::Info(), u"Clearing the Brindle override flag since we have new settings.");
        SetOverrideBrindle(false);
    }
    RestorePowerSettings();
    m_profile = profile;
    {
        std::lock_guard readers(m_readersMutex);
        m_readersProfile = profile;
    }

    try {
        RemoveProfileTasks();
        if (m_profile.IsEnabled()) ScheduleProfileTasks();
    } catch (const CSCException& e) {
        Save(MakeScheduleErrorException(LoginUser(), u"Could not schedule Brindle tasks or schemes"));
        Log(qxlog::Error(), u"Could not schedule Brindle tasks or schemes, error={0:%s}", e.GetMessage());
    }

    if (!m_profile.IsEnabled()) {
        Log(qxlog::Info(), u"Profile is not enabled so no Brindle is being enforced");
        UpdateSleepTimerSettings();
        return;
    }
    m_sessions.SetShowTBNI(m_profile.GetShowTaskBarIcon());
    for (const CQuorlanPowerScheme& source : m_profile.GetSchemes()) {
        if (source.Guid.IsZero()) ThrowSanityFailure(QX_HERE, u"Scheme does not have a GUID");
        const std::u16string guid = source.GetGUIDAsStr();
        if (IsSystemScheme(WStringToGUID(guid))) {
            Log(qxlog::Warn(), u"The profile's scheme {0:%s} names a scheme of the system ({1:%s}); it is not applied.",
                source.Name, guid);
            continue;
        }
        try {
            m_schemes->CreatePowerScheme(MakeScheme(source, guid, m_profile.GetRequirePasswordOnWake()), false, true);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"CStateChangeMgr::OnProfileSettingsChange");
            Save(MakePowerSchemeErrorException(LoginUser(), source.Name, ErrorOf(e)));
        }
    }
    if (!ActivatePowerSchemeLocked()) UpdateSleepTimerSettings();
}

void CStateChangeMgr::ActivatePowerScheme()
{
    CTraceScope trace(u"CStateChangeMgr::ActivatePowerScheme");
    Lock lock(m_lock);
    ActivatePowerSchemeLocked();
}

bool CStateChangeMgr::ActivatePowerSchemeLocked()
{
    if (!m_profile.IsEnabled()) return false;
    std::u16string schemeName;
    bool handedOn = false;
    try {
        const std::u16string active = m_schemes->GetActivePowerSchemeID();
        if (!ManagesScheme(active)) WritePreKestrovaSchemeId(active);
        if (!m_profile.HasUpcomingTasks()) return false;
        if (IsOverrideCurrentScheme()) {
            const std::u16string own = ReadPreKestrovaSchemeId();
            Log(qxlog::Info(),
                u"The user has chosen to override Brindle schemes and the current scheme allows this.  Changing to the "
                u"user's preferred scheme of {0:%s}.",
                own);
            m_schemes->SetActivePowerScheme(own);
        } else {
            CQuorlanPowerScheme current;
            m_profile.GetCurrentScheme(current);
            schemeName = current.Name;
            const std::u16string guid = current.GetGUIDAsStr();
            if (current.Guid.IsZero() || IsSystemScheme(WStringToGUID(guid))) {
                Log(qxlog::Warn(), u"The current scheme {0:%s} is not one the service may make active ({1:%s}).",
                    schemeName, guid);
                return false;
            }
            m_schemes->CreatePowerScheme(MakeScheme(current, guid, m_profile.GetRequirePasswordOnWake()), true, true);
            // What the machine holds now: the values the profile leaves as they
            // are ("do not change") are those of the scheme it was made from.
            m_expectedScheme = m_schemes->GetPowerScheme(guid);
            UpdateSleepTimerSettings();
            handedOn = true;
        }
        m_schemeState = SchemeEnforcing;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"CStateChangeMgr::ActivatePowerScheme");
        // The failed call's own code, not a later last error.
        Save(MakePowerSchemeErrorException(LoginUser(), schemeName, ErrorOf(e)));
    }
    return handedOn;
}

void CStateChangeMgr::RestorePowerSettings()
{
    CTraceScope trace(u"CStateChangeMgr::RestorePowerSettings");
    Lock lock(m_lock);
    try {
        const std::u16string before = ReadPreKestrovaSchemeId();
        if (!before.empty() && !ManagesScheme(before)) {
            m_schemes->SetActivePowerScheme(before);
            m_schemeState = SchemeRestoring;
        }
        m_schemes->DeleteManagedPowerSchemes();
        m_sessions.SetShowTBNI(false);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"CStateChangeMgr::RestorePowerSettings");
    }
}

void CStateChangeMgr::ApplyPowerSettingsChange(const CPowerScheme& previous, const CPowerScheme& current,
                                               bool onBattery)
{
    CTraceScope trace(u"CStateChangeMgr::OnPowerSettingsChanged");
    if (m_schemeState == SchemeRestoring) {
        m_schemeState = SchemeRestored;
        return;
    }
    if (m_schemeState == SchemeEnforcing) {
        if (m_expectedScheme.IsEqual(current)) return;
        Save(MakeEnforcedSettingsChangedException(LoginUser(), Timeouts(Block(m_expectedScheme, onBattery)),
                                                  Timeouts(Block(current, onBattery))));
        Log(qxlog::Warn(), u"Power time out values have changed from expected values.");
    } else {
        Save(MakePowerSettingsChangedException(LoginUser(), Timeouts(Block(previous, onBattery)),
                                               Timeouts(Block(current, onBattery))));
    }
    if (IsOverrideBrindleAllowed()) {
        Log(qxlog::Info(), u"Setting the Brindle override flag since we detected a user change to the enforced power "
                           u"scheme.");
        SetOverrideBrindle(true);
    }
    if (!current.GetGUID().empty() && !ManagesScheme(current.GetGUID())) WritePreKestrovaSchemeId(current.GetGUID());
}

CProfileSettings CStateChangeMgr::ReadersProfile()
{
    std::lock_guard readers(m_readersMutex);
    return m_readersProfile;
}

bool CStateChangeMgr::IsOverrideBrindleAllowed()
{
    std::lock_guard readers(m_readersMutex);
    return m_readersProfile.GetAllowCustomScheme();
}

bool CStateChangeMgr::IsOverrideCurrentScheme()
{
    // The task in force is found on a copy: the profile caches its week.
    CProfileSettings profile = ReadersProfile();
    return profile.GetAllowCustomScheme() && profile.CurrentTaskUsesCustomScheme() && GetOverrideBrindle();
}

bool CStateChangeMgr::GetOverrideBrindle() { return ReadOverrideBrindleFlag(); }

void CStateChangeMgr::SetOverrideBrindle(bool value) { WriteOverrideBrindleFlag(value); }

CPowerSchemeValues CStateChangeMgr::GetPowerTimeoutValues()
{
    CPowerSchemeValues values;
    try {
        values.GetCurrentValues();
        return values;
    } catch (const std::exception&) {
        Save(MakeGeneralErrorException(u"Error getting power time out values"));
        Log(qxlog::Error(), u"Error getting power time out values.");
        return CPowerSchemeValues{};
    }
}

std::int32_t CStateChangeMgr::GetSchemeState()
{
    Lock lock(m_lock);
    return m_schemeState;
}

bool CStateChangeMgr::ManagesScheme(const std::u16string& guid) { return m_schemes->GetKestrovaManagesScheme(guid); }

// ---------------------------------------------------------------------------
// The profile's scheduled tasks

void CStateChangeMgr::RemoveProfileTasks()
{
    if (m_scheduler == nullptr) return;
    for (const std::int32_t id : m_schemeTaskIds) m_scheduler->RemoveTask(id);
    m_schemeTaskIds.clear();
    m_scheduler->CleanupOrphanedTasks(kSchemeTaskName);
    for (const std::int32_t id : m_stateChangeTaskIds) m_scheduler->RemoveTask(id);
    m_stateChangeTaskIds.clear();
    m_scheduler->CleanupOrphanedTasks(kStateChangeTaskName);
    // A run still asking the users holds its own reference: no pause needed here.
}

void CStateChangeMgr::ScheduleProfileTasks()
{
    if (m_scheduler == nullptr) {
        Log(qxlog::Warn(), u"No scheduler: the profile's tasks are not scheduled.");
        return;
    }
    for (const TaskSchedule& schedule : m_profile.GetTodaysSchemeTasks()) {
        m_schemeTaskIds.push_back(m_scheduler->AddTask(schedule, m_powerTask, kSchemeTaskName));
        Log(qxlog::Debug(), u"Scheme switch scheduled for {0:%02d}:{1:%02d}:{2:%02d} ({3:%s})",
            static_cast<std::int32_t>(schedule.startHour), static_cast<std::int32_t>(schedule.startMinute),
            static_cast<std::int32_t>(schedule.startSecond), DaysOfWeekText(schedule.daysOfWeek));
    }
    const std::tm today = LocalToday(m_clock);
    for (const ProfileTaskSettings& task : m_profile.GetPowerStateTasks()) {
        const TaskSchedule schedule = WeeklyTaskSchedule(task, today);
        const std::u16string state(ProfilePowerStateToText(task.PowerState));
        const std::u16string days = DaysOfWeekText(task.DaysOfWeek);
        Log(qxlog::Debug(), u"Processing task to change to state {0:%s} at {1:%02d}:{2:%02d}:{3:%02d} ({4:%s})", state,
            static_cast<std::int32_t>(schedule.startHour), static_cast<std::int32_t>(schedule.startMinute),
            static_cast<std::int32_t>(schedule.startSecond), days);
        const std::optional<ProfileTaskTarget> target = MapProfilePowerState(task.PowerState);
        if (!target) {
            Log(qxlog::Warn(), u"The profile task's power state {0:%d} is not known; the task is not scheduled.",
                task.PowerState);
            continue;
        }
        Log(qxlog::Debug(), u"Setting task to change to state {0:%s} at {1:%02d}:{2:%02d}:{3:%02d} ({4:%s})", state,
            static_cast<std::int32_t>(schedule.startHour), static_cast<std::int32_t>(schedule.startMinute),
            static_cast<std::int32_t>(schedule.startSecond), days);
        std::shared_ptr<IQWTask> work;
        if (target->adaptive)
            work = std::make_shared<CAdaptiveStateChangeTask>(*this);
        else
            work = std::make_shared<CStateChangeTask>(*this, target->target, target->reboot, task);
        m_stateChangeTaskIds.push_back(m_scheduler->AddTask(schedule, std::move(work), kStateChangeTaskName));
    }
}

TaskPromptResult CStateChangeMgr::PromptForTask(const _STATE_CHANGE_QUERY& query)
{
    TaskPromptResult result;
    result.action = 2;
    if (!IsStateChangeAllowed(query, true)) return result;
    Log(qxlog::Info(), u"Notifying user of pending change to {0:%s}", CpuStateToTargetText(query.TargetState));
    std::u16string answeredBy;
    const std::optional<std::int32_t> answer = AskUsersForTask(query, answeredBy);
    if (!answer) return result;
    if (answeredBy.empty() && *answer != 0) answeredBy = LoginUser();
    if (*answer == 0) {
        result.action = 0;
    } else if (*answer > 0) {
        result.action = 1;
        result.hours = *answer;
        Log(qxlog::Info(), u"User delayed state change by {0:%i} hours.", *answer);
        Save(MakeStateChangeDelayedException(answeredBy, query.TargetState, *answer));
    } else {
        Log(qxlog::Info(), u"User skipped state change.");
        Save(MakeStateChangeSkippedException(answeredBy, query.TargetState));
    }
    return result;
}

std::optional<std::int32_t> CStateChangeMgr::AskUsersForTask(const _STATE_CHANGE_QUERY& query,
                                                             std::u16string& answeredBy)
{
    auto pending = std::make_shared<PendingQuery>();
    std::stop_token stopToken;
    {
        std::lock_guard queries(m_taskQueryMutex);
        stopToken = m_stop.get_token();
        if (stopToken.stop_requested()) return std::nullopt;
        // Questions answered earlier have ended their threads.
        for (auto it = m_taskQueries.begin(); it != m_taskQueries.end();) {
            bool done = false;
            {
                std::lock_guard answered(it->pending->mutex);
                done = it->pending->done;
            }
            if (done) {
                it->thread.join();
                it = m_taskQueries.erase(it);
            } else {
                ++it;
            }
        }
        m_taskQueries.push_back({pending, StartQuery(pending, query, u"CStateChangeTask::Prompt")});
    }
    return AwaitAnswer(*pending, query, {}, stopToken,
                       u"The users' answer to the change to {0:%s} is no longer awaited: the service stops.",
                       u"No answer from the users to the change to {0:%s} within {1:%d} seconds; it is skipped.",
                       answeredBy);
}

void CStateChangeMgr::JoinTaskQueries()
{
    std::list<TaskQuery> queries;
    {
        std::lock_guard lock(m_taskQueryMutex);
        queries.swap(m_taskQueries);
    }
    for (TaskQuery& query : queries) {
        if (query.thread.joinable()) query.thread.join();
    }
}

bool CStateChangeMgr::IsAdaptiveEnabled() { return m_adaptiveEnabled(); }

std::vector<std::int32_t> CStateChangeMgr::GetSchemeTaskIds()
{
    Lock lock(m_lock);
    return m_schemeTaskIds;
}

std::vector<std::int32_t> CStateChangeMgr::GetStateChangeTaskIds()
{
    Lock lock(m_lock);
    return m_stateChangeTaskIds;
}
