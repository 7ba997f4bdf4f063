#pragma once
// The service module serving a session proxy whose agents are the stand-in
// agents, launched as the service launches them, on a manual clock in a fresh
// state root. A test places the machine's sessions (PlaceSessions) before the
// service starts, or later through the session source it installs.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "kestrovaqx/service/tests/ProxyBackend.h"
#include "kestrovaqx/service/tests/StandInAgents.h"
#include "kestrovaqx/service/tests/StartedNotices.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/session/Session.h"
#include "platform/sync/Sync.h"

namespace testsupport {

// Of what the session map tells the service, the sessions' users: each
// session's programs (its agent among them) take their room from its user's
// share, as in the service.
class SessionSharesEvents final : public ISessionMapEvents {
public:
    void OnUsersLoggedIn() override {}
    void OnNoUsersLoggedIn() override {}
    void OnSessionFailure() override {}
    void SaveException(CExceptionRecord) override {}
    void OnSessionUsers(std::size_t sessions, const std::vector<uid_t>& uids) override
    {
        if (plat::remote::CRemotingRuntime* runtime = plat::remote::CRemotingRuntime::Default())
            runtime->SetSessions(sessions, uids);
    }
};

class ServedSessionProxyTest : public ::testing::Test {
protected:
    ServedSessionProxyTest() : m_module(m_notices) {}

    // Where a test puts the machine's sessions before the service starts.
    virtual void PlaceSessions() {}

    void SetUp() override
    {
        RegisterServiceInterfaces();
        RegisterKestrovaQXSessionInterface();
        RegisterStateChangeInterfaces();
        plat::SetClock(&clock);
        // As the service installs it: the machine's processes, the launched agents among them.
        plat::sec::SetProcessTable(std::make_shared<plat::sec::MachineProcessTable>());
        std::string why;
        ASSERT_TRUE(m_agents.Create(&why)) << why;
        ASSERT_TRUE(m_agents.Install(root, &why)) << why;
        PlaceSessions();

        CSessionProxy::Options options = AgentProxyOptions(&clock, &m_launcher);
        options.events = &m_events;
        m_proxy = std::make_unique<CSessionProxy>(std::move(options));
        ServeSessionProxy(m_module, *m_proxy);
        ASSERT_EQ(0, m_module.Main(u"-RegServer"));
        auto started = m_notices.started.get_future();
        m_run = std::thread([this] { m_module.Run(); });
        ASSERT_EQ(std::future_status::ready, started.wait_for(plat::testing::kHangGuard));
    }
    void TearDown() override
    {
        if (m_proxy) m_proxy->OnServiceStop();
        for (pid_t pid : m_pids) {
            // One that ended was reaped as it ended: its pid may be another's by now.
            if (m_launcher.WaitUntilEnded(pid, std::chrono::milliseconds(0))) continue;
            ::kill(pid, SIGKILL);
            m_launcher.WaitUntilEnded(pid, plat::testing::kHangGuard);
        }
        if (m_run.joinable()) {
            plat::sync::SetEvent(m_module.GetStopEvent());
            m_run.join();
        }
        m_proxy.reset();
        plat::wts::SetSessionSource(nullptr);
        plat::sec::SetProcessTable(nullptr);
        plat::SetClock(nullptr);
    }

    ScopedStateRoot root;
    plat::ManualClock clock;
    SessionSharesEvents m_events;
    CSessionAgentLauncher m_launcher{KESTROVA_LAUNCH_PATH};
    std::unique_ptr<CSessionProxy> m_proxy;
    StartedNotices m_notices;
    CServiceModule m_module;
    std::thread m_run;
    StandInAgents m_agents;
    std::vector<pid_t> m_pids;
};

} // namespace testsupport
