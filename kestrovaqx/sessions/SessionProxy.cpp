#include "kestrovaqx/sessions/SessionProxy.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "common/CryptoHelper.h"
#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/QuorlanException.h"
#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/sessions/ScriptComObjects.h"
#include "kestrovaqx/sessions/SessionEvent.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/remote/CallContext.h"
#include "platform/session/Session.h"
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
    // The agents it starts are left starting: the start-up's end, which their
    // login notices wait for, does not wait for every session's agent.
    m_map.UpdateSessionList(CSessionMap::Launches::Behind);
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
    struct Listed {
        DWORD id;
        bool user;
    };
    std::vector<Listed> listed;
    std::vector<plat::wts::SessionRecord> sessions;
    if (plat::wts::GetSessionSource()->Enumerate(&sessions) == ERROR_SUCCESS) {
        for (const auto& s : sessions) listed.push_back({s.sessionId, !s.userName.empty()});
    } else {
        // No list: the console, whose user only the log-on notices name.
        listed.push_back({0, false});
    }
    for (const Listed& s : listed) {
        // The event stays when the service stops: an agent waiting through a
        // restart hears the next start.
        if (SignalSessionEvent(s.id, true)) continue;
        // A session nobody is logged on to has no folder until a log-on makes
        // one, and so no agent to wake: at a start before anyone logs on, that
        // is the ordinary case.
        if (!s.user && plat::GetLastError() == ERROR_PATH_NOT_FOUND) continue;
        Log(qxlog::Error(), u"Failed to create event");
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
        // A change of the icon setting from here on reaches this agent through
        // the map, but may arrive before the value read here: sent again until
        // no change came meanwhile, so the last setting is the one that stays.
        for (std::uint64_t sent = m_showTBNI.load();;) {
            if (HRESULT hr = session->SetShowTBNI(ShowOf(sent) ? 1 : 0); FAILED(hr)) {
                LogHResult(QX_HERE, hr, u"Call to ShowTBNI failed. {0:%s}", record.ToString());
                break;
            }
            const std::uint64_t now = m_showTBNI.load();
            if (now == sent) break;
            sent = now;
        }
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
    std::uint64_t was = m_showTBNI.load();
    while (!m_showTBNI.compare_exchange_weak(was, ((was >> 1) + 1) << 1 | (show ? 1u : 0u))) {
    }
    m_map.NotifyShowTBNI(show);
}

bool CSessionProxy::GetShowTBNI() const { return ShowOf(m_showTBNI.load()); }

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
    plat::RemoteCallContext context;
    DWORD session = 0;
    uid_t sessionUser = 0;
    // Only the session's own user ends it, from inside it.
    if (SUCCEEDED(plat::CoGetCallContext(&context)) && m_map.SessionOfProcess(context.pid, &session) &&
        m_map.UserOfSession(session, &sessionUser) && sessionUser == context.uid) {
        m_map.EndSession(static_cast<std::int32_t>(session));
        m_registry->RemoveIf([session](const Notifier& n) { return n.session == static_cast<std::int64_t>(session); });
    }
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

void CSessionProxy::Registry::RemoveIf(const std::function<bool(const Notifier&)>& gone)
{
    std::vector<Notifier> released;
    {
        std::lock_guard lock(mutex);
        for (auto it = notifiers.begin(); it != notifiers.end();) {
            if (!gone(it->second)) {
                ++it;
                continue;
            }
            released.push_back(std::move(it->second));
            it = notifiers.erase(it);
        }
    }
    // The references go after the lock, so a release that re-enters finds a
    // consistent registry.
    for (std::size_t i = 0; i < released.size(); ++i) removed.Increment();
}

std::size_t CSessionProxy::SessionsOfUid(uid_t uid) const
{
    std::size_t sessions = 0;
    for (const CSessionData& record : m_map.GetSessions()) {
        uid_t user = 0;
        if (record.HasUser() && m_map.UserOfSession(static_cast<DWORD>(record.GetSessionId()), &user) && user == uid)
            ++sessions;
    }
    return sessions;
}

bool CSessionProxy::SessionDeparted(const Notifier& entry) const
{
    if (!entry.uid || entry.session < 0) return false;
    uid_t user = 0;
    return !m_map.UserOfSession(static_cast<DWORD>(entry.session), &user) || user != *entry.uid;
}

HRESULT CSessionProxy::AddStateChangeNotifier(IUnknown* object, std::u16string user)
{
    if (object == nullptr) return E_POINTER;
    CComPtr<IStateChangeQuery> query;
    const HRESULT hr = object->QueryInterface(IStateChangeQuery::kIID, query.ReceiveVoid());
    if (FAILED(hr)) return hr;
    Notifier entry;
    entry.object = CComPtr<IUnknown>(object);
    entry.query = std::move(query);
    entry.user = std::move(user);
    plat::RemoteCallContext context;
    const bool remote = SUCCEEDED(plat::CoGetCallContext(&context));
    std::size_t share = 0;
    if (remote) {
        entry.uid = context.uid;
        entry.connection = context.connection;
        DWORD session = 0;
        if (m_map.SessionOfProcess(context.pid, &session)) entry.session = session;
        share = kNotifiersPerSession * std::max<std::size_t>(SessionsOfUid(context.uid), 1);
    }
    bool watch = false;
    std::size_t held = 0;
    {
        std::lock_guard lock(m_registry->mutex);
        auto& notifiers = m_registry->notifiers;
        if (notifiers.contains(object)) return S_OK;
        if (remote) {
            held = static_cast<std::size_t>(std::count_if(notifiers.begin(), notifiers.end(), [&](const auto& n) {
                return n.second.uid == entry.uid;
            }));
        }
        if (!remote || held < share) {
            watch = remote && m_registry->watched.insert(entry.connection).second;
            notifiers.emplace(object, std::move(entry));
        }
    }
    if (remote && held >= share) {
        Log(qxlog::Warn(),
            u"Refused a state-change notifier of uid {0:%u} (process {1:%d}): it holds {2:%u} already, its share.",
            static_cast<std::uint32_t>(context.uid), static_cast<std::int32_t>(context.pid),
            static_cast<std::uint32_t>(held));
        return kNotifierShareSpent;
    }
    if (watch) {
        // What the connection gave goes with it; told on a remoting worker,
        // which finds nothing once the proxy has gone.
        std::weak_ptr<Registry> weak = m_registry;
        const std::uint64_t connection = context.connection;
        plat::CoAdviseConnectionClosed([weak, connection] {
            const std::shared_ptr<Registry> registry = weak.lock();
            if (!registry) return;
            {
                std::lock_guard lock(registry->mutex);
                registry->watched.erase(connection);
            }
            registry->RemoveIf([connection](const Notifier& n) { return n.connection == connection; });
        });
    }
    return S_OK;
}

HRESULT CSessionProxy::RemoveStateChangeNotifier(IUnknown* object)
{
    m_registry->RemoveIf([object](const Notifier& n) { return n.object.Get() == object; });
    return S_OK;
}

std::size_t CSessionProxy::NotifierCount() const
{
    std::lock_guard lock(m_registry->mutex);
    return m_registry->notifiers.size();
}

std::int32_t CSessionProxy::QueryChangeState(const _STATE_CHANGE_QUERY& query, std::u16string* answeredBy)
{
    if (answeredBy) answeredBy->clear();
    // The entries as they stand; the agents are called without the lock, so a
    // registration never waits for a user's dialog.
    std::vector<Notifier> asked;
    {
        std::lock_guard lock(m_registry->mutex);
        for (const auto& [object, entry] : m_registry->notifiers) asked.push_back(entry);
    }
    // An agent whose session has ended is asked no more (its connection may
    // not have closed yet).
    std::vector<Notifier> departed;
    std::erase_if(asked, [&](const Notifier& n) {
        if (!SessionDeparted(n)) return false;
        departed.push_back(n);
        return true;
    });
    if (!departed.empty()) {
        m_registry->RemoveIf([&](const Notifier& n) {
            return std::any_of(departed.begin(), departed.end(), [&](const Notifier& d) { return d.query == n.query; });
        });
    }
    if (asked.empty()) return 0;

    // The manager stops waiting at the countdown plus its margin: every agent's
    // call ends then too (the layer cancels it), so its dialog closes instead of
    // staying open with nobody waiting. All are asked at once, so agents that
    // never answer cost that one deadline together, not one each.
    const std::chrono::minutes wait = std::chrono::minutes(std::max(query.CountdownMinutes, 0)) + kQueryMargin;
    const std::uint64_t deadline =
        m_clock.Monotonic() + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) *
                                  plat::kTicksPerMillisecond;
    struct Round {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::optional<std::pair<HRESULT, std::int32_t>>> answers;
        std::size_t answered = 0;
        bool skipped = false;
    };
    auto round = std::make_shared<Round>();
    round->answers.resize(asked.size());
    auto record = [round](std::size_t i, HRESULT hr, std::int32_t value) {
        {
            std::lock_guard lock(round->mutex);
            round->answers[i] = std::make_pair(hr, value);
            ++round->answered;
            if (SUCCEEDED(hr) && value < 0) round->skipped = true;
        }
        round->cv.notify_all();
    };
    std::vector<std::jthread> asks;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        try {
            IStateChangeQuery* agent = asked[i].query.Get(); // held by `asked` until the threads are joined
            asks.emplace_back([agent, query, wait, record, i](std::stop_token stop) {
                // An agent not called yet when the query ended is not asked.
                if (stop.stop_requested()) return;
                plat::CCallDeadline deadlineScope(wait);
                plat::CCallCancel cancelScope(stop);
                std::int32_t value = -1;
                HRESULT hr = E_FAIL;
                try {
                    hr = agent->QueryChangeState(query, &value);
                } catch (...) {
                    hr = E_UNEXPECTED;
                }
                record(i, hr, value);
            });
        } catch (const std::system_error&) {
            record(i, E_OUTOFMEMORY, -1); // no thread for it: it could not be asked
        }
    }
    std::vector<std::optional<std::pair<HRESULT, std::int32_t>>> answers;
    bool skippedEarly = false;
    {
        std::unique_lock lock(round->mutex);
        m_clock.WaitUntil(deadline, lock, round->cv,
                          [&] { return round->skipped || round->answered == round->answers.size(); });
        answers = round->answers;
        skippedEarly = round->skipped;
    }
    // The calls still out are cancelled (the layer ends each at once and the
    // agent closes its dialog); their threads end with them.
    for (std::jthread& ask : asks) ask.request_stop();
    asks.clear();

    std::vector<const Notifier*> failed;
    std::int32_t largest = 0;
    bool skip = false;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const Notifier& entry = asked[i];
        // A session that logged off during the query has no say, and its
        // agent's end is no failure.
        if (SessionDeparted(entry)) continue;
        // Not waited for after a skip: no failure of the agent.
        if (!answers[i] && skippedEarly) continue;
        const HRESULT hr = answers[i] ? answers[i]->first : RPC_E_TIMEOUT;
        std::int32_t answer = answers[i] ? answers[i]->second : -1;
        if (FAILED(hr)) {
            if (hr == RPC_E_TIMEOUT)
                Log(qxlog::Warn(), u"The session agent of {0:%s} did not answer the power change within {1:%d} minutes.",
                    UserOrUnknown(entry.user), static_cast<std::int32_t>(wait.count()));
            else
                Log(qxlog::Warn(), u"The session agent of {0:%s} could not be asked about the power change, hr=0x{1:%x}.",
                    UserOrUnknown(entry.user), static_cast<std::uint32_t>(hr));
            failed.push_back(&entry);
            continue;
        }
        if (answer < 0) {
            if (!skip && answeredBy) *answeredBy = entry.user;
            skip = true;
            continue;
        }
        if (answer > query.MaxDelayHours) {
            Log(qxlog::Warn(), u"The session agent of {0:%s} asked for a delay of {1:%d} hours; at most {2:%d} was offered.",
                UserOrUnknown(entry.user), answer, query.MaxDelayHours);
            answer = std::max(query.MaxDelayHours, 0);
        }
        if (answer > largest) {
            largest = answer;
            if (answeredBy && !skip) *answeredBy = entry.user;
        }
    }
    if (skip) return -1;
    if (!failed.empty()) {
        m_registry->RemoveIf([&](const Notifier& n) {
            return std::any_of(failed.begin(), failed.end(), [&](const Notifier* f) { return f->query == n.query; });
        });
    }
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

