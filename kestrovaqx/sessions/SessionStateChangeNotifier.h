#pragma once
// The veto pass: hands a state-change instance to every session agent and waits
// until each agent that accepted it reports that its scripts are done.
//
// The wait has a deadline, so an agent that never reports cannot hold the
// power change (and the state-change manager's lock) for ever; the sessions
// still silent at the deadline are handed back to the caller, which vetoes the
// change: their scripts may still be saving documents. An agent in another
// process that ends during the pass counts as done at once (its pidfd says so):
// nothing of it is left to wait for. A completion may arrive while the agent is
// still being called (an agent in this process finishes at once): it is
// counted, not lost.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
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
    // The agent's process when it runs in another one (0: this process). The
    // pass watches it, so an agent that ends completes its session at once.
    virtual pid_t ProcessId() const { return 0; }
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

    // One pass with the constructor's deadline: returns the sessions still silent
    // at the deadline (empty when every agent that accepted the instance has
    // reported or ended). Raises for a null instance or a pass already running.
    std::vector<std::uint32_t> NotifyAndWait(IStateChangeInstance* instance,
                                             const std::vector<std::shared_ptr<ISessionStateChangeAgent>>& agents);

    // The same in steps, for agents that come one by one: Begin raises as
    // NotifyAndWait does; Offer calls one agent and waits for it when it accepts
    // (its result is the agent's); Wait ends the pass, whatever happened.
    void Begin(IStateChangeInstance* instance);
    HRESULT Offer(ISessionStateChangeAgent& agent, IStateChangeInstance* instance);
    std::vector<std::uint32_t> Wait(std::chrono::milliseconds timeout);

    std::chrono::milliseconds DefaultTimeout() const noexcept { return m_timeout; }

    // An agent's report; outside a pass, or for a session not waited for, it
    // is logged and ignored.
    void SetSessionStateChangeComplete(std::uint32_t sessionId);

private:
    void EndPass();
    void WatchProcesses(int stopFd, std::vector<std::pair<std::uint32_t, int>> watched);

    plat::IClock& m_clock;
    const std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_running = false;
    std::uint64_t m_deadline = 0;
    std::set<std::uint32_t> m_pending;
    std::map<std::uint32_t, pid_t> m_processes; // of the pending sessions' agents in other processes

    QX_CLASS_LOGGER("KestrovaQX.SessionStateChangeNotifier")
};
