#include "kestrovaqx/sessions/SessionProxy.h"

#include <algorithm>

#include "common/CryptoHelper.h"
#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/QuorlanException.h"
#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/sessions/ScriptComObjects.h"
#include "kestrovaqx/sessions/SessionEvent.h"
#include "platform/base/Text.h"
#include "platform/com/remote/CallContext.h"
#include "zantorix/ScriptRunner.h"

CSessionProxy::CSessionProxy() : CSessionProxy(Options{}) {}

namespace {

CSessionMap::Options MapOptions(const CSessionProxy::Options& options)
{
    CSessionMap::Options map;
    map.clock = options.clock;
    map.events = options.events;
    map.launcher = options.launcher;
    map.hasInteractiveProcess = options.hasInteractiveProcess;
    map.serviceUid = options.serviceUid;
    return map;
}

// The configuration's script languages as the scripting library names them.
CScript::ScriptLanguageEnum ScriptLanguageOf(std::int32_t configured)
{
    switch (configured) {
    case CProtectedAppSettings::JavaScript: return CScript::JScript;
    case CProtectedAppSettings::VisualBasic: return CScript::VBScript;
    default: return CScript::NoLanguage;
    }
}

std::uint32_t StateChangeMask(std::int32_t transitions)
{
    std::uint32_t mask = 0;
    if (transitions & CProtectedAppSettings::Shutdown) mask |= STATE_CHANGE_SHUTDOWN;
    if (transitions & CProtectedAppSettings::Sleep) mask |= STATE_CHANGE_STANDBY | STATE_CHANGE_HIBERNATE;
    if (transitions & CProtectedAppSettings::Hibernate) mask |= STATE_CHANGE_HIBERNATE;
    return mask;
}

// Who answers through a registered agent, for the log.
std::u16string UserOrUnknown(const std::u16string& user) { return user.empty() ? u"an unknown user" : user; }

// A session's registered agent in another process, as the veto pass calls it.
class CMapSessionAgent final : public ISessionStateChangeAgent {
public:
    CMapSessionAgent(std::uint32_t sessionId, IKestrovaQXSession* agent, pid_t pid)
        : m_sessionId(sessionId), m_agent(agent), m_pid(pid)
    {
    }
    std::uint32_t SessionId() const override { return m_sessionId; }
    pid_t ProcessId() const override { return m_pid; }
    HRESULT OnStateChange(IStateChangeInstance* instance) override { return m_agent->OnStateChange(instance); }

private:
    std::uint32_t m_sessionId;
    CComPtr<IKestrovaQXSession> m_agent;
    pid_t m_pid;
};

// Hands the instance to each registered agent the map calls (outside its lock).
class CNotifyStateChange final : public CSessionMap::INotifySession {
public:
    CNotifyStateChange(CSessionStateChangeNotifier& notifier, IStateChangeInstance* instance)
        : m_notifier(notifier), m_instance(instance)
    {
    }
    std::u16string GetName() const override { return u"NotifyStateChange"; }
    HRESULT NotifySession(const CSessionData& record) override
    {
        CMapSessionAgent agent(static_cast<std::uint32_t>(record.GetSessionId()), record.GetAgent(),
                               static_cast<pid_t>(record.GetAgentProcessId()));
        return m_notifier.Offer(agent, m_instance.Get());
    }

private:
    CSessionStateChangeNotifier& m_notifier;
    CComPtr<IStateChangeInstance> m_instance;
};

} // namespace

CSessionProxy::CSessionProxy(const Options& options)
    : m_clock(options.clock != nullptr ? *options.clock : plat::Clock()),
      m_notifier(m_clock, options.vetoPassTimeout),
      m_map(MapOptions(options)),
      m_appProtSettings(options.appProtSettings),
      m_scriptsDir(options.scriptsDir),
      m_scriptTimeout(options.scriptTimeout)
{
    CTraceScope trace(u"CSessionProxy::CSessionProxy");
}

CSessionProxy& CSessionProxy::GetInstance()
{
    static CSessionProxy proxy;
    return proxy;
}

CSessionProxy& CSessionProxy::InitInstance(ISessionMapEvents* events, ISessionAgentLauncher* launcher)
{
    CSessionProxy& proxy = GetInstance();
    if (events != nullptr || launcher != nullptr) proxy.SetCollaborators(events, launcher);
    proxy.Load();
    return proxy;
}

void CSessionProxy::SetCollaborators(ISessionMapEvents* events, ISessionAgentLauncher* launcher)
{
    m_map.SetCollaborators(events, launcher);
}

void CSessionProxy::Load()
{
    std::lock_guard lock(m_loadMutex);
    if (m_loaded) return;
    m_map.UpdateSessionList();
    // Every session, also those whose agent the refresh started or asked: an
    // agent that waited for the service since before its start registers now,
    // and one that registers twice costs a registration.
    NotifyKestrovaSessions();
    m_loaded = true;
}

void CSessionProxy::DoPolling() { m_map.UpdateSessionList(); }

void CSessionProxy::OnServiceStop()
{
    Log(qxlog::Info(), u"Performing cleanup for the session proxy.");
    m_map.Cleanup();
}

void CSessionProxy::NotifyKestrovaSessions()
{
    std::vector<DWORD> ids;
    std::vector<plat::wts::WTS_SESSION_INFO> sessions;
    if (plat::wts::WTSEnumerateSessions(&sessions)) {
        for (const auto& s : sessions) ids.push_back(s.SessionId);
    } else {
        ids.push_back(0);
    }
    for (DWORD id : ids) {
        // The event stays when the service stops: an agent waiting through a
        // restart hears the next start.
        if (!SignalSessionEvent(id, true)) Log(qxlog::Error(), u"Failed to create event");
    }
}

void CSessionProxy::SharedRefresh()
{
    std::unique_lock lock(m_refreshMutex);
    // Any refresh that begins from now on shows what this caller needs.
    const std::uint64_t wanted = m_refreshesStarted + 1;
    while (m_refreshesDone < wanted) {
        if (m_refreshing) {
            m_refreshWaits.Increment();
            m_refreshDone.wait(lock);
            continue;
        }
        m_refreshing = true;
        const std::uint64_t number = ++m_refreshesStarted;
        lock.unlock();
        struct Done {
            CSessionProxy& proxy;
            std::uint64_t number;
            ~Done()
            {
                {
                    std::lock_guard relock(proxy.m_refreshMutex);
                    proxy.m_refreshing = false;
                    proxy.m_refreshesDone = number;
                }
                proxy.m_refreshDone.notify_all();
            }
        };
        {
            Done done{*this, number};
            m_map.UpdateSessionList();
        }
        lock.lock();
    }
}

HRESULT CSessionProxy::SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId, const std::u16string& domain,
                                    const std::u16string& user)
{
    if (agent == nullptr || processId == 0) return E_INVALIDARG;
    CComPtr<IKestrovaQXSession> session;
    if (FAILED(agent->QueryInterface(IKestrovaQXSession::kIID, session.ReceiveVoid())) || !session) return E_INVALIDARG;
    try {
        const auto id = static_cast<std::int32_t>(sessionId);
        SharedRefresh();
        m_map.SetKestrovaSessionData(id, domain, user, session.Get(), processId);
        const CSessionData record = m_map.GetSession(id);
        CComPtr<IDocumentScriptCollection> scripts = CoCreateDocumentScriptCollection(CurrentAppProtSettings());
        // The calls go to this agent through our own reference, with no lock held.
        if (HRESULT hr = session->OnConfigurationChanged(scripts.Get()); FAILED(hr))
            LogHResult(QX_HERE, hr, u"Call to NotifyDocumentScriptConfiguration failed. {0:%s}", record.ToString());
        if (HRESULT hr = session->SetShowTBNI(m_showTBNI.load() ? 1 : 0); FAILED(hr))
            LogHResult(QX_HERE, hr, u"Call to ShowTBNI failed. {0:%s}", record.ToString());
        return S_OK;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Unexpected failure of SetQXSession");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Unexpected failure of SetQXSession");
    }
    return E_FAIL;
}

void CSessionProxy::OnConfigurationChanged(const CAppProtSettings& settings)
{
    Log(qxlog::Info(), u"Notifying sessions of new configuration: {0:%d} document scripts",
        static_cast<std::int32_t>(settings.GetApplications().size()));
    CComPtr<IDocumentScriptCollection> scripts = CoCreateDocumentScriptCollection(settings);
    if (!scripts) ThrowSanityFailure(QX_HERE, u"CoCreateDocumentScriptCollection returned null");
    m_map.NotifyDocumentScriptConfiguration(scripts.Get());
}

void CSessionProxy::SetShowTBNI(bool show)
{
    m_showTBNI = show;
    m_map.NotifyShowTBNI(show);
}

bool CSessionProxy::GetShowTBNI() const { return m_showTBNI.load(); }

HRESULT CSessionProxy::RequestSessionWakeSetting(const CWakeUpSettings& settings, std::set<std::u16string>& deviceIds)
{
    return m_map.RequestSessionWakeSetting(settings, deviceIds);
}

HRESULT CSessionProxy::GetSessionDocStatus(DWORD sessionId, std::int32_t* found, FILETIME* time, BSTR* folder)
{
    if (found == nullptr || time == nullptr || folder == nullptr) return E_POINTER;
    SharedRefresh();
    const CSessionData record = m_map.GetSession(static_cast<std::int32_t>(sessionId));
    CComPtr<IKestrovaQXSession> agent(record.GetAgent());
    if (!agent) {
        Log(qxlog::Error(), u"GetSessionDocStatus was called before we received a session interface.");
        return E_FAIL;
    }
    if (HRESULT hr = agent->GetLastDocumentSaveTime(found, time); FAILED(hr)) {
        LogHResult(QX_HERE, hr, u"Call to GetLastDocumentSaveTime failed.");
        return hr;
    }
    if (HRESULT hr = agent->GetDocStorePath(folder); FAILED(hr)) {
        LogHResult(QX_HERE, hr, u"Call to GetDocStorePath failed.");
        return hr;
    }
    return S_OK;
}

void CSessionProxy::OnUserLogin(const std::u16string& user, const std::u16string& domain) { m_map.OnUserLogin(user, domain); }

void CSessionProxy::OnUserLogout(const std::u16string& user, const std::u16string& domain)
{
    m_map.OnUserLogout(user, domain);
}

CAppProtSettings CSessionProxy::CurrentAppProtSettings() const
{
    if (m_appProtSettings) return m_appProtSettings();
    CAppProtSettings settings;
    CClientConfigMgr::GetInstance().GetAppProtSettings(settings);
    return settings;
}

std::u16string CSessionProxy::ScriptsDir() const
{
    return m_scriptsDir ? m_scriptsDir() : CPropertyService::GetInstance().GetScriptsDir();
}

CComPtr<IDocumentScriptCollection> CSessionProxy::CoCreateDocumentScriptCollection(const CAppProtSettings& settings)
{
    auto collection = MakeComObject<CDocumentScriptCollectionComObj>();
    if (!collection) ThrowHResult(QX_HERE, E_OUTOFMEMORY, u"CDocumentScriptCollection::CreateInstance");
    if (settings.IsEnabled()) {
        const std::u16string folder = ScriptsDir();
        CCryptoHelper crypto;
        // A script's file is named by the hash of its name: load it through a
        // script of that file name, which cannot leave the folder.
        auto load = [&](CScript& script, const std::u16string& name) {
            CScript file;
            file.SetScriptName(crypto.HashString(name));
            if (!file.LoadTextFromDirectory(folder)) return false;
            script.SetText(file.GetText());
            return true;
        };
        for (const CProtectedAppSettings& app : settings.GetApplications()) {
            if (app.GetProtectionAction() != CProtectedAppSettings::RunScript) continue;
            const std::u16string friendly = app.GetAppFriendlyName();
            try {
                CDocumentScript script;
                script.SetAppFriendlyName(friendly);
                script.SetStateChanges(StateChangeMask(app.GetProtectedTransitions()));
                for (const auto& p : app.GetExecutableImages()) script.AddExe(p);
                for (const auto& p : app.GetWindowClasses()) script.AddWindowClass(p);
                for (const auto& p : app.GetWindowTitles()) script.AddWindowTitle(p);
                const std::u16string restoreName = app.GetRestoreScriptName();
                if (!restoreName.empty()) {
                    CScript restore;
                    restore.SetScriptName(restoreName);
                    restore.SetScriptLang(ScriptLanguageOf(app.GetRestoreScriptLanguage()));
                    if (load(restore, restoreName))
                        script.SetRestoreScript(restore);
                    else
                        Log(qxlog::Error(), u"Could not load restore script for App = {0:%s}, Path = {1:%s}", friendly,
                            folder + u"/" + crypto.HashString(restoreName));
                } else {
                    Log(qxlog::Warn(), u"Restore script is not specified for App = {0:%s}", friendly);
                }
                const std::u16string saveName = app.GetSaveScriptName();
                if (!saveName.empty()) {
                    script.SetScriptName(saveName);
                    script.SetScriptLang(ScriptLanguageOf(app.GetSaveScriptLanguage()));
                    if (!load(script, saveName))
                        Log(qxlog::Error(), u"Could not load save script for App = {0:%s}, Path = {1:%s}", friendly,
                            folder + u"/" + crypto.HashString(saveName));
                } else {
                    Log(qxlog::Error(), u"Save script is not specified for App = {0:%s}", friendly);
                }
                auto item = MakeComObject<CDocumentScriptComObj>();
                if (!item) ThrowHResult(QX_HERE, E_OUTOFMEMORY, u"CDocumentScriptComObj::CreateInstance");
                item->SetDocumentScript(script);
                // Also while serving an agent's registration call.
                if (HRESULT hr = collection->Append(item.Get()); FAILED(hr))
                    ThrowHResult(QX_HERE, hr, u"CDocumentScriptCollectionComObj::Add");
            } catch (const COSException& e) {
                Log(qxlog::Error(), u"Error while loading scripts for App = {0:%s}: 0x{1:%x} {2:%s}", friendly,
                    static_cast<std::uint32_t>(e.GetCode()), plat::SystemMessageText(static_cast<std::uint32_t>(e.GetCode())));
            } catch (const CQuorlanException& e) {
                LogCaughtException(QX_HERE, &e, u"Loading scripts for App = {0:%s}", friendly);
            }
        }
    }
    std::int32_t count = 0;
    if (HRESULT hr = collection->get_Count(&count); FAILED(hr)) {
        Log(qxlog::Error(), u"Could not get count from IDocumentScriptCollection, hr = 0x{0:%x}", static_cast<std::uint32_t>(hr));
    } else {
        Log(qxlog::Debug(), u"IDocumentScriptCollection contains {0:%ld} items", count);
        for (std::int32_t i = 0; i < count; ++i) {
            CComPtr<IDocumentScript> item;
            if (HRESULT itemHr = collection->get_Item(i, item.Receive()); FAILED(itemHr)) {
                Log(qxlog::Error(), u"Could not get item {0:%ld} from IDocumentScriptCollection, hr = 0x{1:%x}", i,
                    static_cast<std::uint32_t>(itemHr));
                continue;
            }
            BSTR name;
            if (FAILED(item->get_AppFriendlyName(&name)))
                Log(qxlog::Error(), u"Could not get app friendly name for item {0:%ld}", i);
            else
                Log(qxlog::Debug(), u"App friendly name = {0:%s}", name.Str());
        }
    }
    return CComPtr<IDocumentScriptCollection>(collection.Get());
}

std::shared_ptr<const ISessionDirectory> CSessionProxy::GetSessionDirectory()
{
    return std::shared_ptr<const ISessionDirectory>(std::shared_ptr<void>(), &m_map);
}

HRESULT CSessionProxy::AddStateChangeNotifier(IUnknown* object, std::u16string user)
{
    if (object == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    CComPtr<IStateChangeQuery> query;
    const HRESULT hr = object->QueryInterface(IStateChangeQuery::kIID, query.ReceiveVoid());
    if (FAILED(hr)) return hr;
    if (!m_notifiers.contains(object)) {
        m_notifiers.emplace(object, Notifier{CComPtr<IUnknown>(object), std::move(query), std::move(user)});
    }
    return S_OK;
}

HRESULT CSessionProxy::RemoveStateChangeNotifier(IUnknown* object)
{
    std::lock_guard lock(m_mutex);
    RemoveNotifierLocked(object);
    return S_OK;
}

void CSessionProxy::RemoveNotifierLocked(IUnknown* object)
{
    auto it = m_notifiers.find(object);
    if (it == m_notifiers.end()) return;
    // The references go after the entry, so a release that re-enters finds a
    // consistent registry.
    Notifier gone = std::move(it->second);
    m_notifiers.erase(it);
}

std::int32_t CSessionProxy::QueryChangeState(const _STATE_CHANGE_QUERY& query, std::u16string* answeredBy)
{
    std::lock_guard lock(m_mutex);
    if (answeredBy) answeredBy->clear();
    // The manager stops waiting at the countdown plus its margin: an agent's
    // call ends then too, so its dialog closes instead of staying open with
    // nobody waiting.
    const std::chrono::minutes wait = std::chrono::minutes(std::max(query.CountdownMinutes, 0)) + kQueryMargin;
    plat::CCallDeadline deadline(wait);
    std::vector<IUnknown*> failed;
    std::int32_t largest = 0;
    for (auto& [object, entry] : m_notifiers) {
        std::int32_t answer = -1;
        const HRESULT hr = entry.query->QueryChangeState(query, &answer);
        if (FAILED(hr)) {
            if (hr == RPC_E_TIMEOUT)
                Log(qxlog::Warn(), u"The session agent of {0:%s} did not answer the power change within {1:%d} minutes.",
                    UserOrUnknown(entry.user), static_cast<std::int32_t>(wait.count()));
            else
                Log(qxlog::Warn(), u"The session agent of {0:%s} could not be asked about the power change, hr=0x{1:%x}.",
                    UserOrUnknown(entry.user), static_cast<std::uint32_t>(hr));
            failed.push_back(object);
            continue;
        }
        if (answer < 0) {
            if (answeredBy) *answeredBy = entry.user;
            return -1;
        }
        if (answer > query.MaxDelayHours) {
            Log(qxlog::Warn(), u"The session agent of {0:%s} asked for a delay of {1:%d} hours; at most {2:%d} was offered.",
                UserOrUnknown(entry.user), answer, query.MaxDelayHours);
            answer = std::max(query.MaxDelayHours, 0);
        }
        if (answer > largest) {
            largest = answer;
            if (answeredBy) *answeredBy = entry.user;
        }
    }
    for (IUnknown* object : failed) RemoveNotifierLocked(object);
    return largest;
}

void CSessionProxy::AddSessionAgent(std::shared_ptr<ISessionStateChangeAgent> agent)
{
    std::lock_guard lock(m_mutex);
    const std::uint32_t id = agent->SessionId();
    m_agents[id] = std::move(agent);
}

void CSessionProxy::RemoveSessionAgent(std::uint32_t sessionId)
{
    std::lock_guard lock(m_mutex);
    m_agents.erase(sessionId);
}

std::chrono::milliseconds CSessionProxy::VetoPassBound(std::int32_t target) const
{
    std::int64_t scripts = 0;
    const CAppProtSettings settings = CurrentAppProtSettings();
    if (settings.IsEnabled()) {
        for (const CProtectedAppSettings& app : settings.GetApplications()) {
            if (app.GetProtectionAction() == CProtectedAppSettings::RunScript) ++scripts;
        }
    }
    const std::chrono::seconds perScript =
        m_scriptTimeout ? m_scriptTimeout() : std::chrono::seconds(CScriptRunner::ReadTimeoutSeconds());
    const std::chrono::milliseconds bound = perScript * scripts + kVetoMargin;
    Log(qxlog::Debug(), u"The scripts of the change to {0:%d} may take {1:%d} seconds ({2:%d} scripts).", target,
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()),
        static_cast<std::int32_t>(scripts));
    return std::max(bound, m_notifier.DefaultTimeout());
}

bool CSessionProxy::OnStateChanging(std::int32_t target)
{
    // The pass keeps its own share of the instance: an agent may hold the object
    // after the pass.
    auto change = std::make_shared<CStateChangeInstance>(&m_clock);
    change->SetStateChangeType(static_cast<_ECPU_STATE>(target));
    auto instance = MakeComObject<CStateChangeInstanceComObj>(&m_clock);
    instance->SetInstance(change);
    std::vector<std::shared_ptr<ISessionStateChangeAgent>> agents;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, agent] : m_agents) agents.push_back(agent);
    }
    const std::chrono::milliseconds bound = VetoPassBound(target);
    m_notifier.Begin(instance.Get());
    try {
        for (const auto& agent : agents) m_notifier.Offer(*agent, instance.Get());
        CNotifyStateChange notification(m_notifier, instance.Get());
        m_map.NotifyEachSession(notification);
    } catch (...) {
        m_notifier.Wait(std::chrono::milliseconds(0));
        throw;
    }
    const std::vector<std::uint32_t> silent = m_notifier.Wait(bound);
    for (std::uint32_t id : silent) {
        std::u16string user;
        try {
            const CSessionData record = m_map.GetSession(static_cast<std::int32_t>(id));
            user = record.GetDomainName() + u"\\" + record.GetUserName();
        } catch (const std::exception&) {
        }
        Log(qxlog::Warn(),
            u"The scripts of session {0:%u} ({1:%s}) did not finish within {2:%d} seconds; the change is vetoed.", id,
            UserOrUnknown(user), static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    }
    // Read after the wait: the sessions' scripts set it through their reference.
    VARIANT_BOOL vetoed = VARIANT_FALSE;
    instance->get_Vetoed(&vetoed);
    return vetoed != VARIANT_FALSE || !silent.empty();
}

HRESULT CSessionProxy::OnStateChangeComplete(std::uint32_t sessionId)
{
    m_notifier.SetSessionStateChangeComplete(sessionId);
    return S_OK;
}

