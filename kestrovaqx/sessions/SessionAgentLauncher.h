#pragma once
// Starts a session's agent through KestrovaLaunch (launcher/), the program beside
// the service that becomes the agent as the session's user. Nothing is bound:
// the agent registers itself (SetQXSession). The service keeps a pidfd of each
// agent it started: one thread of the launcher sleeps on them all (one epoll
// set), so an agent that ends is reaped at once, its launch record with it,
// and none stays a zombie until the next refresh.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrovaqx/sessions/SessionMap.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/files/UniqueFd.h"

class CSessionAgentLauncher final : public ISessionAgentLauncher {
public:
    // launcherPath: KestrovaLaunch; empty for the one beside this program.
    // Starts the thread that reaps the agents as they end.
    explicit CSessionAgentLauncher(std::string launcherPath = {});
    // The agents run on; their pidfds close and the reaping thread ends.
    ~CSessionAgentLauncher() override;
    CSessionAgentLauncher(const CSessionAgentLauncher&) = delete;
    CSessionAgentLauncher& operator=(const CSessionAgentLauncher&) = delete;

    DWORD Launch(const plat::wts::SessionRecord& session, uid_t uid, DWORD* pid) override;
    // Collects what the reaping thread has not (it could not watch an agent).
    void Reap() override;
    // The agents started and not yet seen to end.
    std::size_t Running();
    // Their process ids, for tests.
    std::vector<pid_t> Agents();
    // Waits (on its pidfd) until the agent ends, at most the wait; true when it did.
    bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds wait);
    // The agents the reaping thread collected as they ended, for tests.
    const plat::AwaitableCounter& Reaped() const noexcept { return m_reaped; }
    // The launches that read the launch records (every agent's), for tests.
    const plat::AwaitableCounter& RecordScans() const noexcept { return m_recordScans; }

private:
    void ReapingThread();
    // Reaps the agent when it has ended (under m_mutex); true when it had.
    bool ReapIfEndedLocked(std::map<pid_t, plat::files::UniqueFd>::iterator it);

    std::string m_launcherPath;
    std::mutex m_mutex;
    std::map<pid_t, plat::files::UniqueFd> m_agents;
    // The agents' pidfds (keyed by pid) and the stop's eventfd, one epoll set.
    plat::files::UniqueFd m_epoll;
    plat::files::UniqueFd m_stop;
    std::thread m_reaper;
    plat::AwaitableCounter m_reaped;
    plat::AwaitableCounter m_recordScans;

    QX_CLASS_LOGGER("KestrovaQX.SessionMap")
};

// The service's launcher.
ISessionAgentLauncher& SessionAgentLauncher();
