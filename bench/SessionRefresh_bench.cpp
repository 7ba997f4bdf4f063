// The service's once-a-minute session refresh (CSessionMap::UpdateSessionList)
// at 1, 10, 50 and 500 sessions: the sessions' list, their users' names from the
// logon sessions, and the plan of the agents to start. It should grow linearly
// with the sessions (the complexity line fits N). The sessions are simulated
// systemd-logind records of graphical sessions of this user, in a temporary
// folder read the way the machine's are; the agents are launched by a stand-in
// that starts nothing, once, before the timed refreshes, so no agent is pinged.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/sessions/SessionMap.h"
#include "platform/session/Session.h"

namespace {

class NoLaunch final : public ISessionAgentLauncher {
public:
    DWORD Launch(const plat::wts::SessionRecord&, uid_t, DWORD* pid) override
    {
        *pid = 1;
        return ERROR_SUCCESS;
    }
};

// The records of `count` active sessions, and a source that reads them.
class Sessions {
public:
    explicit Sessions(int count)
    {
        const std::string folder = m_root.Join("logind/sessions");
        ::mkdir(m_root.Join("logind").c_str(), 0755);
        ::mkdir(folder.c_str(), 0755);
        const std::string uid = std::to_string(::getuid());
        for (int id = 1; id <= count; ++id) {
            std::ofstream(folder + "/" + std::to_string(id))
                << "UID=" << uid << "\nUSER=bench\nSTATE=active\nTYPE=x11\nCLASS=user\nDISPLAY=:" << id
                << "\nAUDIT=" << id << "\nREALTIME=1700000000000000\n";
        }
        plat::wts::SetSessionSource(std::make_shared<plat::wts::MachineSessionSource>(m_root.Join("logind")));
    }
    ~Sessions() { plat::wts::SetSessionSource(nullptr); }

private:
    testsupport::ScopedStateRoot m_root;
};

void BM_SessionRefresh(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    Sessions sessions(count);
    NoLaunch launcher;
    CSessionMap::Options options;
    options.launcher = &launcher;
    CSessionMap map(options);
    // The first finds every session and launches its agent.
    map.UpdateSessionList();
    if (map.GetSessions().size() != static_cast<std::size_t>(count)) {
        state.SkipWithError("the sessions were not all found");
        return;
    }
    for (auto _ : state) map.UpdateSessionList();
    state.SetComplexityN(count);
}
BENCHMARK(BM_SessionRefresh)->Arg(1)->Arg(10)->Arg(50)->Arg(500)->Complexity()->Unit(benchmark::kMicrosecond);

} // namespace
