// Many sessions' agents registering with the service at once, each in its own
// process as its session's user (the real launcher starts the stand-in agent),
// over sessions as systemd-logind records them: every registration is served
// and each agent is started once. The agents' calls wait under the hang guard:
// how soon hundreds of starting agents are answered is the many-sessions
// benchmark's to measure, on the service as it runs (its raised priority).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "kestrovaqx/service/tests/ProxyBackend.h"
#include "kestrovaqx/service/tests/ServedSessionProxy.h"
#include "kestrovaqx/service/tests/StandInAgents.h"
#include "kestrovaqx/service/tests/StartedNotices.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/HangGuard.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/session/Session.h"
#include "platform/sync/Sync.h"

namespace many_agents {

using namespace std::chrono_literals;

constexpr int kSessions = 50;
constexpr DWORD kFirstSession = 1000;

class ManyAgentsTest : public testsupport::ServedSessionProxyTest {
protected:
    void PlaceSessions() override
    {
        // The sessions as logind records them, each a graphical session of the
        // agents' user: the service reads them as it reads the machine's.
        const std::string logind = root.Join("logind");
        std::filesystem::create_directories(logind + "/sessions");
        for (int i = 0; i < kSessions; ++i) {
            std::ofstream(logind + "/sessions/" + std::to_string(i + 1))
                << "UID=" << testsupport::AgentUid() << "\nUSER=" << testsupport::AccountOf(testsupport::AgentUid())
                << "\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=user\nREMOTE=0\nAUDIT=" << kFirstSession + i << "\n";
        }
        plat::wts::SetSessionSource(std::make_shared<plat::wts::MachineSessionSource>(logind));
    }
};

// All the agents start at once and register (and ask for the users' query)
// at once, each of the same user here; the service's clock never moves, so no
// call of its own ends but by its answer. Each is served within the start wait.
TEST_F(ManyAgentsTest, FiftyAgentsRegisteringAtOnceAreAllServed)
{
    testsupport::ScopedLogCapture log("KestrovaQX.SessionMap");
    for (int i = 0; i < kSessions; ++i)
        m_agents.Configure(kFirstSession + i,
                           "name a" + std::to_string(i) + "\nanswer 0\n" + m_agents.CallsWaitUnderTheHangGuard());
    m_proxy->Load();
    // One bound for all: the start wait, counted from when the last was started.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CServiceModule::kDefaultStartWait);
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    for (int i = 0; i < kSessions; ++i) {
        const std::string name = "a" + std::to_string(i);
        const std::string line = m_agents.Await(name + " registered ", left());
        if (line.empty()) {
            std::string seen;
            for (const auto& l : m_agents.Lines()) seen += "\n  " + l;
            ADD_FAILURE() << name << " did not register; the agents said:" << seen;
            continue;
        }
        m_pids.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        EXPECT_EQ(m_agents.Await(name + " notifier ", left()), name + " notifier 0 0");
    }
    pid_t agent = 0;
    for (int i = 0; i < kSessions; ++i) EXPECT_TRUE(m_proxy->GetMap().AgentOfSession(kFirstSession + i, &agent)) << i;

    // Each was started once, and each registration came from one of them: an
    // agent registers again for every request of the service (its session's
    // event, which the start sets for every session), which costs a
    // registration and changes nothing. Counted once they have all ended, when
    // the service's lines are all there are.
    for (const CSessionData& record : m_proxy->GetMap().GetSessions()) {
        // Its answer may not come back: it ends at once.
        if (record.GetAgent() != nullptr) record.GetAgent()->Quit();
    }
    for (pid_t pid : m_pids) {
        EXPECT_TRUE(m_launcher.WaitUntilEnded(pid, plat::testing::kHangGuard)) << pid;
    }
    std::map<pid_t, int> registrations;
    std::size_t launches = 0;
    for (const std::string& message : log->Messages()) {
        if (message.find("Successfully restarted KestrovaSession") != std::string::npos) ++launches;
        if (message.find("Received a callback interface from KestrovaSession.exe") == std::string::npos) continue;
        const auto at = message.find("Process ID=");
        if (at != std::string::npos) ++registrations[std::stoi(message.substr(at + 11))];
    }
    EXPECT_EQ(launches, static_cast<std::size_t>(kSessions));
    EXPECT_EQ(registrations.size(), static_cast<std::size_t>(kSessions));
    for (pid_t pid : m_pids) EXPECT_TRUE(registrations.contains(pid)) << "agent " << pid;
}

} // namespace many_agents
