#pragma once
// The service's side of the session agents, as far as a power change needs
// them: the registry of the agents' query interfaces (the users' answers) and
// the veto pass through the agents' scripts.
//
// Lock order: the state-change manager's lock, then the proxy lock. The proxy
// lock is held through every agent's dialog, so registrations wait for a query
// to end; it is not held during the veto pass, whose completions come from the
// agents' threads.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/sessions/SessionStateChangeNotifier.h"
#include "platform/base/Clock.h"

class CSessionProxy {
public:
    struct Options {
        // Defaults to the process-wide clock.
        plat::IClock* clock = nullptr;
        std::chrono::milliseconds vetoPassTimeout = CSessionStateChangeNotifier::kDefaultTimeout;
    };

    CSessionProxy();
    explicit CSessionProxy(const Options& options);
    CSessionProxy(const CSessionProxy&) = delete;
    CSessionProxy& operator=(const CSessionProxy&) = delete;

    // The failure of the object's QueryInterface as it is; else S_OK. An object
    // registers once however often it asks. user: who answers through it
    // (DOMAIN\user), empty when not known.
    HRESULT AddStateChangeNotifier(IUnknown* object, std::u16string user = {});
    HRESULT RemoveStateChangeNotifier(IUnknown* object);

    // The users' answer: -1 skip, 0 proceed (also with no agent), else the
    // largest delay in hours. A skip ends the query at once. An agent that
    // cannot be asked is removed afterwards, unless the query ended in a skip.
    // answeredBy, when given, receives the user of the skip or of the largest
    // delay (empty for a proceed, or when the agent's user is not known).
    std::int32_t QueryChangeState(const _STATE_CHANGE_QUERY& query, std::u16string* answeredBy = nullptr);

    // The agents whose scripts run before a change.
    void AddSessionAgent(std::shared_ptr<ISessionStateChangeAgent> agent);
    void RemoveSessionAgent(std::uint32_t sessionId);

    // The veto pass for a change to the target power state; true when a script
    // vetoed it. With no agent the change proceeds.
    bool OnStateChanging(std::int32_t target);
    HRESULT OnStateChangeComplete(std::uint32_t sessionId);

    // Whether the sessions' notification-area programs show their icon. No
    // session program receives it yet: the call is logged.
    void SetShowTBNI(bool show);

private:
    void RemoveNotifierLocked(IUnknown* object);

    plat::IClock& m_clock;
    std::mutex m_mutex;
    struct Notifier {
        CComPtr<IUnknown> object;
        CComPtr<IStateChangeQuery> query;
        std::u16string user;
    };
    std::map<IUnknown*, Notifier> m_notifiers;
    std::map<std::uint32_t, std::shared_ptr<ISessionStateChangeAgent>> m_agents;
    CSessionStateChangeNotifier m_notifier;

    QX_CLASS_LOGGER("KestrovaQX.SessionProxy")
};
