#pragma once
// The service's side of the session agents, as far as a power change needs
// them: the registry of the agents' query interfaces (the users' answers) and
// the veto pass through the agents' scripts.
//
// It owns the session map: the polling-task thread refreshes it once a minute
// (which pings the agents and starts the missing ones), and the agents register
// through SetQXSession, receiving at once the document-script configuration and
// the show-icon flag.
//
// Lock order: the state-change manager's lock, then the proxy lock. The proxy
// lock guards the registry of query interfaces only: it is never held while an
// agent is called, so a registration never waits for a user's dialog. The
// users' query asks every agent side by side, each on a thread of its own,
// under one deadline. The veto pass holds no proxy lock either; its
// completions come from the agents' threads. The map's lock is never held
// during a call to an agent.
//
// A query interface given from another process lives as long as the
// connection that gave it (as a dead client's references go), and as long as
// the giver's session: the session's log-off removes it. Each uid keeps at
// most kNotifiersPerSession for each of its sessions; the agent gives the same
// object each time, which is kept once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "common/PollingTask.h"
#include "common/QXLog.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/sessions/SessionMap.h"
#include "kestrovaqx/sessions/SessionWakeSetting.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/sessions/SessionStateChangeNotifier.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"

class CSessionProxy final : public IPollingTask, public ISessionWakeSetting {
public:
    // The prefix of the per-session event that wakes an agent waiting for the
    // service; the session id follows. It lives in the session's folder
    // ("Session\<id>\..."): only the session's user waits on it, only the
    // service sets it.
    static constexpr std::u16string_view kSessionEventPrefix = u"QX_0C25F4B5_3506_494c_BAC5_F5C5452C7C05_";

    struct Options {
        // Defaults to the process-wide clock.
        plat::IClock* clock = nullptr;
        // The veto pass waits for the agents' scripts: their number times the
        // script deadline, plus 2 minutes, never less than this.
        std::chrono::milliseconds vetoPassTimeout = CSessionStateChangeNotifier::kDefaultTimeout;
        ISessionMapEvents* events = nullptr;
        ISessionAgentLauncher* launcher = nullptr;
        std::function<bool()> hasInteractiveProcess{}; // the map's default when empty
        uid_t serviceUid = static_cast<uid_t>(-1);   // geteuid() when -1
        // The configuration's application protection (CClientConfigMgr's when empty).
        std::function<CAppProtSettings()> appProtSettings{};
        // The scripts folder (CPropertyService's when empty).
        std::function<std::u16string()> scriptsDir{};
        // The deadline of one script ("ScriptTimeoutSeconds", the scripting library's when empty).
        std::function<std::chrono::seconds()> scriptTimeout{};
    };

    // What a query may add to the dialog's countdown before the agent's call is
    // given up: the manager stops waiting then.
    static constexpr std::chrono::minutes kQueryMargin{2};
    // The same for the scripts of the veto pass.
    static constexpr std::chrono::minutes kVetoMargin{2};

    // The process-wide proxy (made at its first use, with the process's defaults).
    static CSessionProxy& GetInstance();
    // Loads the process-wide proxy once; events and launcher, when given, are
    // installed first.
    static CSessionProxy& InitInstance(ISessionMapEvents* events = nullptr, ISessionAgentLauncher* launcher = nullptr);

    CSessionProxy();
    explicit CSessionProxy(const Options& options);
    CSessionProxy(const CSessionProxy&) = delete;
    CSessionProxy& operator=(const CSessionProxy&) = delete;

    // What one uid may keep registered for each of its sessions.
    static constexpr std::size_t kNotifiersPerSession = 4;
    // The answer to a registration past the uid's share: the HRESULT of
    // ERROR_NOT_ENOUGH_QUOTA (1816).
    static constexpr HRESULT kNotifierShareSpent = static_cast<HRESULT>(0x80070718u);

    // The failure of the object's QueryInterface as it is; else S_OK. An object
    // registers once however often it asks. user: who answers through it
    // (DOMAIN\user), empty when not known. From another process: the entry goes
    // when the caller's connection closes or its session logs off, and a uid
    // that holds kNotifiersPerSession for each of its sessions is refused with
    // kNotifierShareSpent (logged within the caller's share of lines).
    HRESULT AddStateChangeNotifier(IUnknown* object, std::u16string user = {});
    HRESULT RemoveStateChangeNotifier(IUnknown* object);

    // The users' answer: -1 skip, 0 proceed (also with no agent), else the
    // largest delay in hours (a delay above the offered maximum counts as it).
    // Every agent is asked at once, each on its own thread; the query ends at
    // the first skip or when all have answered, and at the latest at the
    // countdown plus kQueryMargin, however many stay silent. The calls still
    // out then are cancelled (CCallCancel: the layer ends each at once, and the
    // agent closes its dialog), and their threads joined. An agent that cannot be asked
    // (failed, silent, gone) is removed afterwards, unless the query ended in a
    // skip. An agent whose session logged off meanwhile is left out quietly:
    // its answer counts as none.
    // answeredBy, when given, receives the user of the skip or of the largest
    // delay (empty for a proceed, or when the agent's user is not known).
    std::int32_t QueryChangeState(const _STATE_CHANGE_QUERY& query, std::u16string* answeredBy = nullptr);

    // Agents in this process, for tests; the registered agents of the map's
    // sessions (not WTSConnected) take part in every pass besides.
    void AddSessionAgent(std::shared_ptr<ISessionStateChangeAgent> agent);
    void RemoveSessionAgent(std::uint32_t sessionId);

    // The veto pass for a change to the target power state; true when a script
    // vetoed it, or when a session's scripts did not finish within the bound
    // (they may still be saving documents). With no agent the change proceeds.
    bool OnStateChanging(std::int32_t target);
    HRESULT OnStateChangeComplete(std::uint32_t sessionId);

    // Installs the map's collaborators (before Load).
    void SetCollaborators(ISessionMapEvents* events, ISessionAgentLauncher* launcher);
    // The first refresh (which starts the missing agents), then the per-session
    // events; once.
    void Load();
    // IPollingTask
    std::u16string GetName() override { return u"Session Proxy"; }
    void DoPolling() override;
    // Hides the icons, tells every agent to quit, empties the map.
    void OnServiceStop();

    // Sets every listed session's event (made when missing), whatever its state,
    // so that an agent already running registers (again). A session nobody is
    // logged on to and that has no folder has no agent: it is passed over
    // without an error.
    void NotifyKestrovaSessions();

    HRESULT SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId, const std::u16string& domain,
                         const std::u16string& user);
    void OnConfigurationChanged(const CAppProtSettings& settings);
    // Stores the flag (for agents that register later) and sends it to every agent.
    void SetShowTBNI(bool show);
    bool GetShowTBNI() const;
    HRESULT RequestSessionWakeSetting(const CWakeUpSettings& settings, std::set<std::u16string>& deviceIds) override;
    // Throws for an unknown session.
    HRESULT GetSessionDocStatus(DWORD sessionId, std::int32_t* found, FILETIME* time, BSTR* folder);
    void OnUserLogin(const std::u16string& user, const std::u16string& domain);
    // From a process of a user's session, as that user (the agent's notice as
    // its session ends): the session leaves the map at once, so nothing is
    // launched for it, and its query interfaces go.
    void OnUserLogout(const std::u16string& user, const std::u16string& domain);
    // Registered query interfaces, and how many have gone so far, for tests.
    std::size_t NotifierCount() const;
    const plat::AwaitableCounter& NotifiersRemoved() const noexcept { return m_registry->removed; }
    HRESULT OnSaveDocumentsComplete() { return E_NOTIMPL; }
    // The document scripts of the protected applications whose action is to run
    // a script (none when protection is not enforced); one reference for the caller.
    CComPtr<IDocumentScriptCollection> CoCreateDocumentScriptCollection(const CAppProtSettings& settings);

    CSessionMap& GetMap() { return m_map; }
    // Waits a registration or a status query began for a refresh already under
    // way, for tests.
    const plat::AwaitableCounter& RefreshWaits() const noexcept { return m_refreshWaits; }
    // The map as the service object's caller checks see it (lives as long as the proxy).
    std::shared_ptr<const ISessionDirectory> GetSessionDirectory();

private:
    // The refresh a registration or a status query starts with. Callers that
    // arrive together share one: each waits for a refresh begun after it
    // arrived (starting one when none runs), so fifty agents registering at
    // once cost a few refreshes of the list, not fifty in a row on the map's
    // lock, and the notification-area programs of 500 sessions asking at their
    // start cost a few pings of each agent, not 500 (a refresh pings them all).
    void SharedRefresh();
    struct Notifier {
        CComPtr<IUnknown> object;
        CComPtr<IStateChangeQuery> query;
        std::u16string user;
        // The registering peer; none for a registration from this process.
        std::optional<uid_t> uid;
        std::int64_t session = -1;    // its process's session, -1 when not known
        std::uint64_t connection = 0; // 0 in this process
    };
    // The registry lives apart from the proxy, so a connection's end told on a
    // remoting worker after the proxy went finds nothing.
    struct Registry {
        mutable std::mutex mutex;
        std::map<IUnknown*, Notifier> notifiers;
        std::set<std::uint64_t> watched; // connections whose end is awaited
        plat::AwaitableCounter removed;
        // Removes the entries of a connection or a session; the references go
        // after the lock.
        void RemoveIf(const std::function<bool(const Notifier&)>& gone);
    };
    // Whether the user of the entry's session is gone (logged off, another user).
    bool SessionDeparted(const Notifier& entry) const;
    std::size_t SessionsOfUid(uid_t uid) const;
    CAppProtSettings CurrentAppProtSettings() const;
    std::chrono::milliseconds VetoPassBound(std::int32_t target) const;
    std::u16string ScriptsDir() const;

    plat::IClock& m_clock;
    std::mutex m_mutex; // the in-process agents
    std::shared_ptr<Registry> m_registry = std::make_shared<Registry>();
    std::map<std::uint32_t, std::shared_ptr<ISessionStateChangeAgent>> m_agents;
    CSessionStateChangeNotifier m_notifier;
    CSessionMap m_map;
    std::function<CAppProtSettings()> m_appProtSettings;
    std::function<std::u16string()> m_scriptsDir;
    std::function<std::chrono::seconds()> m_scriptTimeout;
    std::mutex m_refreshMutex;
    std::condition_variable m_refreshDone;
    std::uint64_t m_refreshesStarted = 0;
    std::uint64_t m_refreshesDone = 0;
    bool m_refreshing = false;
    plat::AwaitableCounter m_refreshWaits;
    std::recursive_mutex m_loadMutex; // the first load
    bool m_loaded = false;
    // The icon setting (the lowest bit) and the number of changes so far above
    // it: a registration sees whether it changed while it was sending it.
    std::atomic<std::uint64_t> m_showTBNI{0};
    static bool ShowOf(std::uint64_t setting) { return (setting & 1u) != 0; }

    QX_CLASS_LOGGER("KestrovaQX.SessionProxy")
};
