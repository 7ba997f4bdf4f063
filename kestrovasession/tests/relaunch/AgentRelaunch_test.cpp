// The built agent, killed, is started again and registers. The relaunch waits
// 90 s on the service's clock, so the service's object runs here in process on a
// manual clock, on the real session map and the real launcher, and the agent is
// the built program installed in a state root set up as run.sh sets one up (run
// as uid 65534 when the tests run as root).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "kestrovaqx/service/tests/ProxyBackend.h"
#include "kestrovaqx/service/tests/StartedNotices.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/sync/Sync.h"
#include "platform/tool/SessionCommand.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Account()
{
    const passwd* pw = ::getpwuid(::geteuid() == 0 ? 65534 : ::geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

std::size_t Count(const std::string& text, const std::string& fragment)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

class AgentRelaunchTest : public ::testing::Test {
protected:
    AgentRelaunchTest() : m_module(m_notices) {}

    void SetUp() override
    {
        ASSERT_FALSE(m_account.empty());
        ASSERT_TRUE(m_root.SetUp()) << testsupport::ReadFileText(m_root.Output());
        RegisterServiceInterfaces();
        RegisterKestrovaQXSessionInterface();
        RegisterStateChangeInterfaces();
        plat::SetClock(&m_clock);
        // As the service installs it: the machine's processes, the launched agents among them.
        plat::sec::SetProcessTable(std::make_shared<plat::sec::MachineProcessTable>());

        // The agent and its hook library where the session's user can run them,
        // registered from there (the launcher runs what the class names).
        const std::string bin = m_root.Root().Join("Agent/bin");
        fs::create_directories(bin);
        ::chmod(m_root.Root().Join("Agent").c_str(), 0755);
        ::chmod(bin.c_str(), 0755);
        for (const char* file : {KESTROVA_SESSION_PATH, TEMBRIXO_PATH}) {
            const fs::path target = fs::path(bin) / fs::path(file).filename();
            fs::copy_file(file, target, fs::copy_options::overwrite_existing);
            ::chmod(target.c_str(), 0755);
        }
        const programtest::RunEnd end = programtest::Run({bin + "/KestrovaSession", "-RegServer"}, m_root.Output());
        ASSERT_TRUE(end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0)
            << testsupport::ReadFileText(m_root.Output());

        m_proxy = std::make_unique<CSessionProxy>(testsupport::AgentProxyOptions(&m_clock, &m_launcher));
        testsupport::ServeSessionProxy(m_module, *m_proxy);
        ASSERT_EQ(0, m_module.Main(u"-RegServer"));
        auto started = m_notices.started.get_future();
        m_run = std::thread([this] { m_module.Run(); });
        ASSERT_EQ(std::future_status::ready, started.wait_for(plat::testing::kHangGuard));
    }
    void TearDown() override
    {
        if (m_proxy) m_proxy->OnServiceStop();
        pid_t agent = 0;
        if (m_proxy && m_proxy->GetMap().AgentOfSession(plat::sec::kSimulatedConsoleSessionId, &agent)) {
            ::kill(agent, SIGKILL);
            m_launcher.WaitUntilEnded(agent, plat::testing::kHangGuard);
        }
        if (m_run.joinable()) {
            plat::sync::SetEvent(m_module.GetStopEvent());
            m_run.join();
        }
        m_proxy.reset();
        plat::sec::SetProcessTable(nullptr);
        plat::SetClock(nullptr);
    }

    std::string AgentLog() const
    {
        return m_root.Root().Join("Users/" + m_account + "/AppData/Local/Quorlan/Kestrova/Logs/KestrovaSession.log");
    }
    // The process of the first registration the map took from an agent other
    // than `other`; 0 when none came in time. (An agent may register twice: at
    // its start and when it finds the service's event set.)
    pid_t AwaitRegistrationOtherThan(pid_t other)
    {
        const std::string registered = "Received a callback interface from KestrovaSession.exe";
        const std::string process = "Process ID=";
        for (std::size_t n = 1; m_log->AwaitContains(registered, n); ++n) {
            for (const std::string& message : m_log->Messages()) {
                const std::size_t at = message.find(process);
                if (message.find(registered) == std::string::npos || at == std::string::npos) continue;
                const pid_t pid = static_cast<pid_t>(std::strtol(message.c_str() + at + process.size(), nullptr, 10));
                if (pid != other) return pid;
            }
        }
        return 0;
    }
    pid_t Agent()
    {
        pid_t agent = 0;
        return m_proxy->GetMap().AgentOfSession(plat::sec::kSimulatedConsoleSessionId, &agent) ? agent : 0;
    }

    testsupport::ScopedLogCapture m_log;
    std::string m_account = Account();
    programtest::SetUpRoot m_root;
    plat::ManualClock m_clock;
    CSessionAgentLauncher m_launcher{KESTROVA_LAUNCH_PATH};
    std::unique_ptr<CSessionProxy> m_proxy;
    testsupport::StartedNotices m_notices;
    CServiceModule m_module;
    std::thread m_run;
};

TEST_F(AgentRelaunchTest, AKilledAgentIsStartedAgainPast90SecondsAndRegisters)
{
    std::ostringstream out, err;
    ASSERT_EQ(plat::tool::RunSessionCommand({"logon", m_account}, out, err), 0) << err.str();
    m_proxy->Load();
    const pid_t first = AwaitRegistrationOtherThan(0);
    ASSERT_NE(first, 0) << testsupport::ReadFileText(AgentLog());
    EXPECT_EQ(Agent(), first);

    ::kill(first, SIGKILL);
    ASSERT_TRUE(m_launcher.WaitUntilEnded(first, plat::testing::kHangGuard));
    // The spacing as this process runs it: on the test root's minute.
    m_clock.AdvanceSeconds(plat::ScheduledSeconds(CSessionMap::kLaunchSpacingSeconds));
    m_proxy->DoPolling();
    EXPECT_EQ(Agent(), 0);
    EXPECT_EQ(m_launcher.Running(), 0u);

    // The relaunched agent starts cleanly where the killed one left its mutex,
    // window and hook target behind, and registers.
    m_clock.AdvanceSeconds(1);
    m_proxy->DoPolling();
    const pid_t second = AwaitRegistrationOtherThan(first);
    ASSERT_NE(second, 0) << testsupport::ReadFileText(AgentLog());
    EXPECT_EQ(Agent(), second);
    EXPECT_EQ(Count(testsupport::ReadFileText(AgentLog()), "is already running"), 0u)
        << testsupport::ReadFileText(AgentLog());
}

} // namespace
