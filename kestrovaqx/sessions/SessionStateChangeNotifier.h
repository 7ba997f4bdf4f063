#pragma once
// The veto pass: hands a state-change instance to every session agent and waits
// until each agent that accepted it reports that its scripts are done.
//
// The wait has a deadline, so an agent that never reports cannot hold the
// power change (and the state-change manager's lock) for ever; a session still
// silent at the deadline is logged and does not veto. A completion may arrive
// while the agent is still being called (an agent in this process finishes at
// once): it is counted, not lost.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "platform/base/Clock.h"

// A session agent as the veto pass sees it.
class ISessionStateChangeAgent {
public:
    virtual std::uint32_t SessionId() const = 0;
    // Starts the agent's scripts; a success means the agent will report
    // completion for its session.
    virtual HRESULT OnStateChange(IStateChangeInstance* instance) = 0;
    virtual ~ISessionStateChangeAgent() = default;
};

class CSessionStateChangeNotifier {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(10);

    // clock: what the deadline is measured on (kept alive by the caller).
    explicit CSessionStateChangeNotifier(plat::IClock& clock, std::chrono::milliseconds timeout = kDefaultTimeout);

    // One pass: returns when every agent that accepted the instance has
    // reported, or at the deadline. Raises for a null instance or a pass
    // already running.
    void NotifyAndWait(IStateChangeInstance* instance,
                       const std::vector<std::shared_ptr<ISessionStateChangeAgent>>& agents);

    // An agent's report; outside a pass, or for a session not waited for, it
    // is logged and ignored.
    void SetSessionStateChangeComplete(std::uint32_t sessionId);

private:
    void EndPass();

    plat::IClock& m_clock;
    const std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_running = false;
    std::set<std::uint32_t> m_pending;

    QX_CLASS_LOGGER("KestrovaQX.SessionStateChangeNotifier")
};
