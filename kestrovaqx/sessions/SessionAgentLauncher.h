#pragma once
// Starts a session's agent through KestrovaLaunch (launcher/), the program beside
// the service that becomes the agent as the session's user. Nothing is bound:
// the agent registers itself (SetQXSession). The service keeps a pidfd of each
// agent it started, so one that ends is reaped and its launch record removed.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "kestrovaqx/sessions/SessionMap.h"
#include "platform/files/UniqueFd.h"

class CSessionAgentLauncher final : public ISessionAgentLauncher {
public:
    // launcherPath: KestrovaLaunch; empty for the one beside this program.
    explicit CSessionAgentLauncher(std::string launcherPath = {});
    // The agents run on; their pidfds close.
    ~CSessionAgentLauncher() override;
    CSessionAgentLauncher(const CSessionAgentLauncher&) = delete;
    CSessionAgentLauncher& operator=(const CSessionAgentLauncher&) = delete;

    DWORD Launch(const plat::wts::SessionRecord& session, uid_t uid, DWORD* pid) override;
    void Reap() override;
    // The agents started and not yet seen to end.
    std::size_t Running();
    // Waits (on its pidfd) until the agent ends, at most the wait; true when it did.
    bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds wait);

private:
    std::string m_launcherPath;
    std::mutex m_mutex;
    std::map<pid_t, plat::files::UniqueFd> m_agents;

    QX_CLASS_LOGGER("KestrovaQX.SessionMap")
};

// The service's launcher.
ISessionAgentLauncher& SessionAgentLauncher();
