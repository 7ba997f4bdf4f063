#include "kestrovaqx/protection/ApplicationProtectionMgr.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <type_traits>

#include "common/ErrorReporting.h"
#include "common/StringFormatter.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "platform/sync/Sync.h"

CApplicationProtectionMgr::CApplicationProtectionMgr(std::shared_ptr<IProtectedAppEnumerator> enumerator,
                                                     IConfigExceptionRecorder* recorder)
    : m_enumerator(enumerator ? std::move(enumerator) : std::make_shared<CProtectedAppEnumerator>()),
      m_recorder(recorder != nullptr ? recorder : &m_storeRecorder)
{
}

CApplicationProtectionMgr::~CApplicationProtectionMgr()
{
    try {
        CCriticalSectionLock lock(m_cs);
        ReleaseResources();
    } catch (...) {
    }
}

void CApplicationProtectionMgr::Init(CScheduler* scheduler)
{
    CCriticalSectionLock lock(m_cs);
    m_scheduler = scheduler;
}

void CApplicationProtectionMgr::SetListener(IProtectionChangeListener* listener)
{
    CCriticalSectionLock lock(m_cs);
    m_listener = listener;
}

bool CApplicationProtectionMgr::IsSleepProtectionConfigured()
{
    CCriticalSectionLock lock(m_cs);
    return m_settings.IsSleepProtectionConfigured();
}

void CApplicationProtectionMgr::OnAppProtSettingsChanged(const CAppProtSettings& settings)
{
    {
        CCriticalSectionLock lock(m_cs);
        if (settings.IsEnabled())
            Log(qxlog::Info(), u"Received application protection settings enabling application protection.");
        else
            Log(qxlog::Info(), u"Received application protection settings disabling application protection.");
        m_settings = settings;
    }
    UpdateProtectedApps();
}

void CApplicationProtectionMgr::OnApplicationStart()
{
    try {
        UpdateProtectedApps();
    } catch (...) {
        Log(qxlog::Error(), u"Unexepected exception in CApplicationProtectionMgr::OnApplicationStart.");
    }
}

void CApplicationProtectionMgr::OnProtectedAppStop(DWORD processId)
{
    try {
        std::set<DWORD> remaining;
        {
            CCriticalSectionLock lock(m_cs);
            remaining = m_running;
        }
        remaining.erase(processId);
        UpdateProtectedApps(&remaining);
    } catch (...) {
        Log(qxlog::Error(), u"Unexepected exception in CApplicationProtectionMgr::OnProtectedAppStop.");
    }
}

void CApplicationProtectionMgr::UpdateProtectedApps(const std::set<DWORD>* given)
{
    IProtectionChangeListener* listener = nullptr;
    bool changed = false;
    {
        CCriticalSectionLock lock(m_cs);
        struct Depth {
            int& depth;
            explicit Depth(int& d) : depth(d) { ++depth; }
            ~Depth() { --depth; }
        } depth(m_updateDepth);
        const bool wasEmpty = m_running.empty();

        if (!m_settings.IsEnabled() || !m_settings.IsSleepProtectionConfigured()) {
            ReleaseResources();
        } else {
            std::set<DWORD> running;
            if (given != nullptr) {
                running = *given;
            } else {
                std::set<DWORD> scripted;
                GetRunningProtApps(running, CProtectedAppSettings::Sleep, CProtectedAppSettings::StopTransition, false);
                GetRunningProtApps(scripted, CProtectedAppSettings::Sleep, CProtectedAppSettings::RunScript, false);
                running.merge(scripted);
            }
            std::set<DWORD> started, stopped;
            std::set_difference(running.begin(), running.end(), m_running.begin(), m_running.end(),
                                std::inserter(started, started.end()));
            std::set_difference(m_running.begin(), m_running.end(), running.begin(), running.end(),
                                std::inserter(stopped, stopped.end()));
            for (DWORD id : stopped) {
                auto it = m_stopHandlers.find(id);
                if (it == m_stopHandlers.end()) continue;
                it->second->ReleaseTask();
                m_stopHandlers.erase(it);
            }
            for (DWORD id : started) {
                auto handler = std::make_shared<CProtectedAppStopHandler>();
                handler->ScheduleTask(this, m_scheduler, id);
                m_stopHandlers[id] = std::move(handler);
            }
            m_running = std::move(running);
            m_startHandler.RescheduleTask(this, m_scheduler, m_settings.GetPollInterval());
        }
        // Nested in the update whose interval change ran this one: that update
        // tells the listener, after the lock is released.
        if (m_updateDepth == 1 && m_listener != nullptr && wasEmpty != m_running.empty()) {
            listener = m_listener;
            changed = true;
        }
    }
    if (changed) listener->OnProtectedStatusChange();
}

void CApplicationProtectionMgr::Search(std::set<DWORD>& found, std::int32_t transitions, std::int32_t action,
                                       bool reportOnly, std::map<DWORD, std::u16string>* imageNames)
{
    CCriticalSectionLock lock(m_cs);
    found.clear();
    if (!m_settings.IsEnabled()) return;
    m_filterTransitions = transitions;
    m_filterAction = action;
    m_filterReportOnly = reportOnly;
    m_enumerator->GetProtectedApps(found, *this, imageNames);
}

void CApplicationProtectionMgr::GetRunningProtApps(std::set<DWORD>& found, std::int32_t transitions,
                                                   std::int32_t action, bool reportOnly)
{
    Search(found, transitions, action, reportOnly, nullptr);
}

bool CApplicationProtectionMgr::AreProtectedAppsRunning(std::int32_t transitions, std::int32_t action)
{
    std::set<DWORD> found;
    Search(found, transitions, action, false, nullptr);
    return !found.empty();
}

void CApplicationProtectionMgr::ReportRunningProtApps(std::int32_t transitions)
{
    std::set<DWORD> found;
    std::map<DWORD, ReportedActions> actions;
    {
        CCriticalSectionLock lock(m_cs);
        struct Collect {
            std::map<DWORD, ReportedActions>*& target;
            ~Collect() { target = nullptr; }
        } collect{m_reportedActions = &actions};
        Search(found, transitions, CProtectedAppSettings::NoAction, true, nullptr);
    }
    // In the order of the searches: StopTransition, TerminateApplication,
    // RunScript, then what none of them found.
    for (DWORD id : found) {
        if (actions[id].stop) SaveReport(ExcProtectedAppRunning, id, transitions);
    }
    for (DWORD id : found) {
        if (actions[id].terminate) SaveReport(ExcProtectedAppHandled, id, transitions);
    }
    for (DWORD id : found) {
        if (actions[id].script) SaveReport(ExcProtectedAppHandled, id, transitions);
    }
    for (DWORD id : found) {
        const ReportedActions& a = actions[id];
        if (!a.stop && !a.terminate && !a.script) SaveReport(ExcProtectedAppNoAction, id, transitions);
    }
}

template <class Record>
void CApplicationProtectionMgr::MarkReportedActions(const Record& record, DWORD processId)
{
    if (m_reportedActions == nullptr) return;
    auto matches = [&](std::int32_t action) {
        if constexpr (std::is_same_v<Record, CProcessInfo>)
            return m_settings.IsMatchingProcess(record, m_filterTransitions, action, m_filterReportOnly);
        else
            return m_settings.IsMatchingWindow(record, m_filterTransitions, action, m_filterReportOnly);
    };
    ReportedActions& marks = (*m_reportedActions)[processId];
    marks.stop = marks.stop || matches(CProtectedAppSettings::StopTransition);
    marks.terminate = marks.terminate || matches(CProtectedAppSettings::TerminateApplication);
    marks.script = marks.script || matches(CProtectedAppSettings::RunScript);
}

void CApplicationProtectionMgr::SaveReport(std::int32_t code, DWORD processId, std::int32_t transitions)
{
    const CProcessInfo process = m_enumerator->GetProcessInfo(processId);
    std::u16string description = CStringFormatter::Shared().FormatNoThrow(
        u"ProcID={0:%d},Name={1:%s},IsNetwork={2:%d},Transition={3:%s}", static_cast<std::int32_t>(process.GetProcessId()),
        process.GetProcessName(), process.IsRunFromNetwork() ? 1 : 0, GetTransitionAsString(transitions));
    CExceptionRecord record = MakeExceptionRecord(code, std::u16string(), std::move(description));
    try {
        m_recorder->SaveException(record);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The protected application record {0:%d} was not saved.", code);
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"The protected application record {0:%d} was not saved.", code);
    }
}

void CApplicationProtectionMgr::TerminateAppsForTransition(std::int32_t transitions)
{
    std::map<DWORD, std::u16string> found;
    {
        std::set<DWORD> ids;
        Search(ids, transitions, CProtectedAppSettings::TerminateApplication, false, &found);
    }
    for (const auto& [id, name] : found) {
        plat::sync::UniqueHandle process(plat::sync::OpenProcess(id));
        if (!process) continue;
        // With the process open, its id can no longer pass to another program:
        // what the id names now is what would be ended.
        const CProcessInfo now = m_enumerator->GetProcessInfo(id);
        if (name.empty() || now.GetProcessId() != id || now.GetProcessName() != name) {
            Log(qxlog::Warn(), u"Process {0:%u} no longer runs '{1:%s}' as when it was found; it is not terminated.", id,
                name);
            continue;
        }
        Log(qxlog::Info(), u"Terminating protected application '{0:%s}' (PID {1:%u}) before the power transition.",
            name, id);
        plat::sync::TerminateProcess(process.get(), 0);
    }
}

void CApplicationProtectionMgr::ReleaseResources()
{
    CCriticalSectionLock lock(m_cs);
    m_startHandler.ReleaseTask();
    for (auto& [id, handler] : m_stopHandlers) handler->ReleaseTask();
    m_stopHandlers.clear();
}

void CApplicationProtectionMgr::OnServiceStop()
{
    CCriticalSectionLock lock(m_cs);
    ReleaseResources();
}

bool CApplicationProtectionMgr::IsMatchingProcess(const CProcessInfo& process)
{
    CCriticalSectionLock lock(m_cs);
    if (!m_settings.IsEnabled()) return false;
    MarkReportedActions(process, process.GetProcessId());
    return m_settings.IsMatchingProcess(process, m_filterTransitions, m_filterAction, m_filterReportOnly);
}

bool CApplicationProtectionMgr::IsMatchingWindow(const CWindowInfo& window)
{
    CCriticalSectionLock lock(m_cs);
    if (!m_settings.IsEnabled()) return false;
    MarkReportedActions(window, window.GetProcessId());
    return m_settings.IsMatchingWindow(window, m_filterTransitions, m_filterAction, m_filterReportOnly);
}
