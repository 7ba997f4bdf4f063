#pragma once
// Which protected applications are running. The state-change manager asks
// before and during every power change (are applications running that stop
// this transition, which are reported, which are terminated); between power
// changes the manager keeps the set of running processes that protect a sleep
// up to date, by a periodic check and a wait on each such process, and tells
// its listener when that set turns empty or non-empty.
//
// Locks: the protection lock (re-entrant) guards the settings, the sets, the
// handlers and the matching filter; a search holds it from setting the filter to
// its end, so two searches never mix their filters. The state-change manager's
// lock comes before it. The listener is called after it is released.
//
// Lifetime: the scheduler's wait thread runs the manager's tasks, so the
// scheduler is stopped (or OnServiceStop has run and no task of the manager is
// running) before the manager goes.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/CriticalSectionLock.h"
#include "common/QXLog.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ConfigExceptionRecorder.h"
#include "kestrovaqx/protection/ApplicationStartHandler.h"
#include "kestrovaqx/protection/ProtectedAppEnumerator.h"
#include "kestrovaqx/protection/ProtectedAppMatcher.h"
#include "kestrovaqx/protection/ProtectedAppStopHandler.h"
#include "kestrovaqx/protection/ProtectionChangeListener.h"

class CScheduler;

class CApplicationProtectionMgr final : public IProtectedAppMatcher {
public:
    // enumerator: the search (over this machine unless given); recorder: where
    // the reports go (the event store unless given).
    explicit CApplicationProtectionMgr(std::shared_ptr<IProtectedAppEnumerator> enumerator = nullptr,
                                       IConfigExceptionRecorder* recorder = nullptr);
    ~CApplicationProtectionMgr() override;
    CApplicationProtectionMgr(const CApplicationProtectionMgr&) = delete;
    CApplicationProtectionMgr& operator=(const CApplicationProtectionMgr&) = delete;

    void Init(CScheduler* scheduler);
    void SetListener(IProtectionChangeListener* listener);

    // Enforce is on and some application stops or scripts around a sleep.
    bool IsSleepProtectionConfigured();
    // Takes a copy of the settings, then updates the running set.
    void OnAppProtSettingsChanged(const CAppProtSettings& settings);
    // The periodic check (the start handler's task); logs what it throws.
    void OnApplicationStart();
    // A watched process ended (its stop handler's task); logs what it throws.
    void OnProtectedAppStop(DWORD processId);
    // Brings the running set and its waits to `given`, or to what a search for
    // applications protecting a sleep (StopTransition or RunScript) finds when
    // none is given; with Enforce off or no sleep protection, removes every task.
    void UpdateProtectedApps(const std::set<DWORD>* given = nullptr);

    // transitions: ProtectedTransition bits; action 0 is any action; reportOnly
    // counts only applications that report their protection events. Empty while
    // Enforce is off.
    void GetRunningProtApps(std::set<DWORD>& found, std::int32_t transitions, std::int32_t action, bool reportOnly);
    bool AreProtectedAppsRunning(std::int32_t transitions, std::int32_t action);
    // Records the running applications that report their protection events:
    // 1100 for StopTransition, 1102 for TerminateApplication and RunScript, 1099
    // for a process none of these found; one record per process and search.
    // The four searches share one look at the machine's windows and processes.
    void ReportRunningProtApps(std::int32_t transitions);
    // Ends the running TerminateApplication applications of the transitions. A
    // process is ended only when its id, opened, still names the executable the
    // search found, so an id reused since is never hit. Failures are ignored.
    void TerminateAppsForTransition(std::int32_t transitions);

    // Removes every task of the manager (the running set stays as it is).
    void ReleaseResources();
    void OnServiceStop();

    // Under the filter of the running search; false while Enforce is off.
    bool IsMatchingProcess(const CProcessInfo& process) override;
    bool IsMatchingWindow(const CWindowInfo& window) override;

private:
    void Search(std::set<DWORD>& found, std::int32_t transitions, std::int32_t action, bool reportOnly,
                std::map<DWORD, std::u16string>* imageNames);
    void SaveReport(std::int32_t code, DWORD processId, std::int32_t transitions);
    // Notes which reported actions the record's applications have.
    template <class Record>
    void MarkReportedActions(const Record& record, DWORD processId);

    CCriticalSection m_cs;
    IProtectionChangeListener* m_listener = nullptr;
    CAppProtSettings m_settings;
    std::shared_ptr<IProtectedAppEnumerator> m_enumerator;
    CEventStoreExceptionRecorder m_storeRecorder;
    IConfigExceptionRecorder* m_recorder;
    std::set<DWORD> m_running;
    std::map<DWORD, std::shared_ptr<CProtectedAppStopHandler>> m_stopHandlers;
    CApplicationStartHandler m_startHandler;
    CScheduler* m_scheduler = nullptr;
    // How deep this thread is in UpdateProtectedApps: an interval change runs
    // the check at once, inside the update that made it; only the outermost
    // update, once the lock is free, tells the listener.
    int m_updateDepth = 0;
    // The filter of the running search.
    std::int32_t m_filterTransitions = 0;
    std::int32_t m_filterAction = 0;
    bool m_filterReportOnly = false;
    // While a report searches: for each process id, whether applications with
    // the actions StopTransition, TerminateApplication and RunScript found it.
    struct ReportedActions {
        bool stop = false;
        bool terminate = false;
        bool script = false;
    };
    std::map<DWORD, ReportedActions>* m_reportedActions = nullptr;

    QX_CLASS_LOGGER("KestrovaQX.ApplicationProtectionMgr")
};
