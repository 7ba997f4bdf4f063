#pragma once
// The single road for every change of the PC's power state the service makes:
// server commands, the monitor's idle sleep timer and profile tasks. It decides
// whether a change is allowed (wake-on-LAN proxy duty, always-on, protected
// applications), asks the users through their agents, records a delay or a
// skip, and has the change carried out. Besides, it keeps the system awake while
// the client must stay on and hands the monitor its sleep-timer settings.
//
// Locks: the manager lock (re-entrant) is the outermost of the power change and
// is held for a whole change, the users' countdown and the scripts' veto pass
// included, so a second request waits until the first has ended. Listeners must
// not wait for it, so configuration, protection and login notices are queued to
// one worker thread of the manager, which applies them in order under the lock; a
// notice that arrives during a countdown is applied when the change has ended.
// Nor may a reader (the status programs through the service's object): what they
// read is a copy kept under a lock of its own, which nothing holds for longer
// than a copy.
//
// Every wait for the users has a deadline (the countdown plus a margin) and ends
// early when the requester or the service stops, as a change not made. The
// users are asked on a thread of the manager, so the wait can end while an agent
// still shows its dialog; that thread is joined before the next query and at
// stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <list>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/QWTask.h"
#include "common/QXLog.h"
#include "kestrovaqx/config/ConfigExceptionRecorder.h"
#include "kestrovaqx/config/ConfigListeners.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/SleepTimerSettings.h"
#include "kestrovaqx/power/InitiateStateChangeInterface.h"
#include "kestrovaqx/power/NarcolepsyPreventor.h"
#include "kestrovaqx/protection/ApplicationProtectionMgr.h"
#include "kestrovaqx/protection/ProtectionChangeListener.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/statechange/KeepAwake.h"
#include "kestrovaqx/statechange/ProfileTasks.h"
#include "kestrovaqx/statechange/StateChangeExecutor.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"

class CScheduler;

class CStateChangeMgr final : public IProtectionChangeListener,
                              public IProfileSettingsChangeListener,
                              public IAppProtSettingsChangeListener,
                              public IInitiateStateChangeInterface,
                              public IWOWChangeListener,
                              public IAlwaysOnChangeListener {
public:
    // What the users' wait allows beyond the countdown for the agents to answer.
    static constexpr std::chrono::seconds kQueryMargin{120};

    // What a wake needs of the service's settings.
    struct WakeSettings {
        bool preventNarcolepsy = false;
        std::int32_t narcolepsyMinutes = 30;
    };

    struct Parts {
        CSessionProxy* sessions = nullptr;                         // required
        std::shared_ptr<IProtectedAppEnumerator> enumerator;       // this machine when null
        IPowerTransitionUtils* transitions = nullptr;              // the process's one when null
        IPowerSchemeUtils* schemes = nullptr;                      // the process's one when null
        IConfigExceptionRecorder* recorder = nullptr;              // the event store when null
        plat::IClock* clock = nullptr;                             // the process's clock when null
        std::function<std::u16string()> loginUser;                 // the console user when empty
        std::function<WakeSettings()> wakeSettings;                // the configuration manager when empty
        std::chrono::milliseconds vetoPassTimeout = CSessionStateChangeNotifier::kDefaultTimeout;
        std::function<bool()> adaptiveEnabled;                     // the configuration manager when empty
    };

    // The process's manager, over the process's session proxy.
    static CStateChangeMgr& GetInstance();
    static CSessionProxy& GetSessionProxy();

    explicit CStateChangeMgr(const Parts& parts);
    ~CStateChangeMgr() override;
    CStateChangeMgr(const CStateChangeMgr&) = delete;
    CStateChangeMgr& operator=(const CStateChangeMgr&) = delete;

    // Raises a sanity failure for a null scheduler. sleepTimer receives the
    // monitor's settings (none are handed on while it is null). Starts the worker.
    void Init(CScheduler* scheduler, ISleepTimerChangeListener* sleepTimer);
    void SetSleepTimerListener(ISleepTimerChangeListener* sleepTimer);
    // Ends a users' wait in progress, the worker, the keep-awake request and the
    // shutdown verifications. Raises nothing.
    void OnServiceStop(bool machineShutdown);

    // IInitiateStateChangeInterface
    void OnPowerSettingsChanged(const CPowerScheme& previous, const CPowerScheme& current, bool onBattery) override;
    bool IsStateChangeAllowed(const _STATE_CHANGE_QUERY& query, bool logRefusals) override;
    std::int32_t InitiateStateChange(_STATE_CHANGE_QUERY& query, std::stop_token cancel) override;

    // The server's orders, with the fields of their bodies.
    void OnServerShutdownCommand(std::u16string_view notice, std::int32_t force, std::int32_t delayMinutes,
                                 std::int32_t reboot);
    void OnServerSuspendCommand(std::u16string_view notice, std::int32_t delayMinutes);

    void OnWake();
    // Queued like the listeners' notices: the session refresh and an agent's login
    // do not wait for a change in progress.
    void OnUserLogin();
    void OnNoUsersLoggedIn();

    // Carries out a decided change (the veto pass, terminations, the transition).
    void ChangeState(std::int32_t target, bool reboot, bool force);

    // Profile enforcement: the scheme of the current task made active (or the
    // user's own under the override), and the scheme of before the service put
    // back with the service's schemes deleted.
    void ActivatePowerScheme();
    void RestorePowerSettings();
    // Readers: they answer from the copy of the profile, also during a change.
    bool IsOverrideBrindleAllowed();
    bool IsOverrideCurrentScheme();
    bool GetOverrideBrindle();
    void SetOverrideBrindle(bool value);
    // The machine's current values; the defaults (recorded as code 11) when they
    // cannot be read.
    CPowerSchemeValues GetPowerTimeoutValues();

    // A profile task's question to the users, without the manager's lock (so it
    // may overlap another request) and with the query's deadline: run when
    // allowed and answered proceed, postpone by the users' delay, else skip.
    // Delays and skips are recorded.
    TaskPromptResult PromptForTask(const _STATE_CHANGE_QUERY& query);
    // Whether adaptive profiles are enabled in the configuration.
    bool IsAdaptiveEnabled();
    // The scheduler ids of the profile's tasks, for tests.
    std::vector<std::int32_t> GetSchemeTaskIds();
    std::vector<std::int32_t> GetStateChangeTaskIds();

    // Where the scheme enforcement stands.
    enum SchemeState : std::int32_t {
        SchemeNothingRecorded = 0,
        SchemeOriginalRecorded = 1,
        SchemeRestoring = 2,  // the restore's own change notice is expected
        SchemeRestored = 3,
        SchemeEnforcing = 4,
    };
    std::int32_t GetSchemeState();

    // Listeners: each copies its argument and queues the notice; none waits.
    void OnProtectedStatusChange() override;
    void OnProfileSettingsChange(const CProfileSettings& settings) override;
    void OnAppProtSettingsChange(const CAppProtSettings& settings) override;
    void OnWOWSettingsChange(bool isProxy) override;
    void OnAlwaysOnSettingsChange(bool alwaysOn) override;

    CApplicationProtectionMgr& GetProtection() { return m_protection; }
    bool IsPreventingSleep() const { return m_keepAwake.IsPreventing(); }
    // The sleep-timer settings the current state gives the monitor.
    CSleepTimerSettings ComputeSleepTimerSettings();
    // Notices applied by the worker, for tests.
    const plat::AwaitableCounter& NoticesApplied() const { return m_noticesApplied; }
    // Requests that found a change in progress and wait for its end, for tests.
    const plat::AwaitableCounter& RequestsKeptWaiting() const { return m_requestsKeptWaiting; }

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    void Post(std::function<void()> notice);
    // The scheme's activation of a log-on notice (or of no user left); one
    // queued later takes its place.
    void PostSchemeActivation(const char16_t* operation);
    void WorkerLoop();
    void StopWorker();
    // The users' answer, or nothing when the wait ended without one.
    std::optional<std::int32_t> AskUsers(const _STATE_CHANGE_QUERY& query, std::stop_token cancel,
                                         std::u16string& answeredBy);
    void UpdateThreadExecutionState();
    void UpdateSleepTimerSettings();
    void ApplyProfile(const CProfileSettings& profile);
    CProfileSettings ReadersProfile();
    // The manager lock for a change; when another change holds it, the wait is
    // logged and counted first.
    std::unique_lock<std::recursive_mutex> LockForRequest(std::int32_t target);
    void RemoveProfileTasks();
    void ScheduleProfileTasks();
    struct PendingQuery;
    // Asks the sessions on a thread of its own, which fills `pending`.
    std::thread StartQuery(std::shared_ptr<PendingQuery> pending, const _STATE_CHANGE_QUERY& query,
                           const char16_t* caller);
    // Until the answer, the countdown plus the margin, or either token's stop;
    // logs why it ended without an answer (texts take the target, and the
    // seconds allowed).
    std::optional<std::int32_t> AwaitAnswer(PendingQuery& pending, const _STATE_CHANGE_QUERY& query,
                                            std::stop_token cancel, std::stop_token stop, const char16_t* stoppedText,
                                            const char16_t* timedOutText, std::u16string& answeredBy);
    // The users' answer to a profile task, asked on a thread of its own.
    std::optional<std::int32_t> AskUsersForTask(const _STATE_CHANGE_QUERY& query, std::u16string& answeredBy);
    void JoinTaskQueries();
    void ApplyPowerSettingsChange(const CPowerScheme& previous, const CPowerScheme& current, bool onBattery);
    // True when it handed the monitor its sleep-timer settings.
    bool ActivatePowerSchemeLocked();
    bool ManagesScheme(const std::u16string& guid);
    void Save(CExceptionRecord record);
    std::u16string LoginUser();

    std::recursive_mutex m_lock;
    CSessionProxy& m_sessions;
    CEventStoreExceptionRecorder m_storeRecorder;
    IConfigExceptionRecorder* m_recorder;
    plat::IClock& m_clock;
    std::function<std::u16string()> m_loginUser;
    std::function<WakeSettings()> m_wakeSettings;
    std::function<bool()> m_adaptiveEnabled;
    CApplicationProtectionMgr m_protection;
    CStateChangeExecutor m_executor;
    CNarcolepsyPreventor m_narcolepsy;
    CKeepAwake m_keepAwake;
    CProfileSettings m_profile{-1};
    // The readers' copy of m_profile, replaced with it.
    std::mutex m_readersMutex;
    CProfileSettings m_readersProfile{-1};
    // The target of the change that holds the manager lock (CPU_STATE_NONE when none).
    std::atomic<std::int32_t> m_changeInProgress{CPU_STATE_NONE};
    plat::AwaitableCounter m_requestsKeptWaiting;
    IPowerSchemeUtils* m_schemes;
    std::int32_t m_schemeState = SchemeNothingRecorded;
    CPowerScheme m_expectedScheme;
    std::atomic<bool> m_wowProxy{false};
    std::atomic<bool> m_alwaysOn{false};
    std::atomic<ISleepTimerChangeListener*> m_sleepTimer{nullptr};

    // Ends the users' wait when the service stops.
    std::stop_source m_stop;

    // The query in progress (or left behind by a wait that ended).
    struct PendingQuery {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::int32_t answer = 0;
        std::u16string user;
    };
    std::shared_ptr<PendingQuery> m_query;
    std::thread m_queryThread;

    // The profile's scheduled tasks. The scheduler owns their work objects, and
    // each run holds its own, so removing a task while a Prompt asks the users is safe.
    CScheduler* m_scheduler = nullptr;
    std::shared_ptr<CPowerTask> m_powerTask;
    std::vector<std::int32_t> m_schemeTaskIds;
    std::vector<std::int32_t> m_stateChangeTaskIds;
    // The profile tasks' questions to the users; joined when answered and at stop.
    struct TaskQuery {
        std::shared_ptr<PendingQuery> pending;
        std::thread thread;
    };
    std::mutex m_taskQueryMutex;
    std::list<TaskQuery> m_taskQueries;

    // The notice worker.
    std::mutex m_workerMutex;
    std::condition_variable m_workerCv;
    std::deque<std::function<void()>> m_notices;
    bool m_workerStop = false;
    // The scheme activations queued so far; only the last one queued runs.
    std::uint64_t m_schemeActivationsQueued = 0;
    // The notice queued last is a scheme activation (not begun while the queue
    // is not empty: the worker takes them from the front).
    bool m_activationLast = false;
    std::thread m_worker;
    plat::AwaitableCounter m_noticesApplied;

    QX_CLASS_LOGGER("KestrovaQX.StateChangeMgr")
};
