// The built service and the agent it starts, each in its own process, in a state
// root set up as run.sh sets one up (the agent run as uid 65534 when the tests
// run as root): input in the session reaches the event store as user activity,
// and an agent killed with SIGKILL is started again by the service and
// registers.
//
// Both follow the product's real-time schedule, on the test root's shorter
// minute (programtest::kTestMinute): the agent reads the session's last input
// every 25 s of a real minute, the monitor commits its events once a minute, and
// the session map starts a missing agent again at its once-a-minute refresh,
// when more than a minute and a half has passed since the previous launch. So
// one service run serves both, and the test waits on the service's log and
// store files, never on a timer: about two of those minutes (the second refresh
// after the service's start).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/StoredEvents.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "kestrovaqx/sessions/SessionMap.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/identity/ConsoleSession.h"

namespace agentservicerun {
namespace {

using namespace std::chrono_literals;

const char kRegisteredLine[] = "Received a callback interface from KestrovaSession.exe";
const char kLaunchedLine[] = "Successfully restarted KestrovaSession";
const char kProcessField[] = "Process ID=";

std::string SessionUser()
{
    const passwd* pw = ::getpwuid(::geteuid() == 0 ? 65534 : ::geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& fragment)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(fragment) != std::string::npos) found.push_back(line);
    return found;
}

// The agents' processes in the order they registered (one may register twice).
std::vector<pid_t> RegisteredAgents(const std::string& log)
{
    std::vector<pid_t> agents;
    for (const std::string& line : LinesWith(log, kRegisteredLine)) {
        const std::size_t at = line.find(kProcessField);
        if (at == std::string::npos) continue;
        agents.push_back(static_cast<pid_t>(std::atol(line.c_str() + at + sizeof kProcessField - 1)));
    }
    return agents;
}

// Seconds since the epoch of a log line's "yyyy-MM-dd HH:mm:ss" (its zone
// ignored: only differences are taken).
std::optional<std::time_t> LineSeconds(const std::string& line)
{
    std::tm parts{};
    std::istringstream in(line);
    in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return std::nullopt;
    return ::timegm(&parts);
}

class AgentServiceRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_user.empty());
        ASSERT_TRUE(m_root.SetUp()) << Output();
        ASSERT_TRUE(InstallAgent()) << Output();
        // Without the demo's power profile and protected application: either
        // would let the service's sleep timer start a standby in the middle of
        // the run (the protection sees simapp wherever another test runs it).
        const std::string key = "HKLM\\Software\\Quorlan\\KestrovaQX";
        ASSERT_TRUE(Kplat({"reg", "delete", key + "\\Profile", "/v", "BrindleXML", "/f"})) << Output();
        ASSERT_TRUE(Kplat({"reg", "delete", key + "\\AppProtSettings", "/v", "PolicyXML", "/f"})) << Output();
        // Logged on before the service starts, whose start launches the agent.
        ASSERT_TRUE(Kplat({"session", "logon", m_user})) << Output();
        m_service = programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, m_root.Output(), true);
        ASSERT_GT(m_service, 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(StopService()) << Everything();
        // The service asks its agents to quit; one that has not yet is ended
        // here, so none outlives the test's root.
        for (pid_t agent : RegisteredAgents(ServiceLog())) {
            const std::string command = testsupport::ReadFileText("/proc/" + std::to_string(agent) + "/cmdline");
            if (command.find("KestrovaSession") != std::string::npos) ::kill(agent, SIGKILL);
        }
    }

    // The agent and its hook library in "<root>/Agent/bin", root's and readable
    // by all, as an installer leaves them, and registered from there.
    bool InstallAgent() const
    {
        return programtest::InstallAgent(m_root, KESTROVA_SESSION_PATH, TEMBRIXO_PATH);
    }
    bool Kplat(std::vector<std::string> words) const
    {
        words.insert(words.begin(), KPLAT_PATH);
        return Succeeded(programtest::Run(words, m_root.Output()));
    }
    static bool Succeeded(const programtest::RunEnd& end)
    {
        return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
    }
    // Stopped as Ctrl-C stops it: true when it ended by itself with 0.
    bool StopService()
    {
        if (m_service <= 0) return true;
        ::kill(m_service, SIGINT);
        const bool stopped = Succeeded(programtest::AwaitEnd(m_service, plat::testing::kHangGuard));
        m_service = -1;
        return stopped;
    }

    // The first agent to register that is not `other`; 0 when none did within the bound.
    pid_t AwaitAgentOtherThan(pid_t other, std::chrono::milliseconds bound) const
    {
        pid_t found = 0;
        testsupport::AwaitFile(
            m_serviceLog,
            [&](const std::string& log) {
                for (pid_t agent : RegisteredAgents(log)) {
                    if (agent == other) continue;
                    found = agent;
                    return true;
                }
                return false;
            },
            bound);
        return found;
    }

    std::string ServiceLog() const { return testsupport::ReadFileText(m_serviceLog); }
    std::string Output() const { return testsupport::ReadFileText(m_root.Output()); }
    std::string Everything() const
    {
        return ServiceLog() + Output() + "\n--- agent:\n" + testsupport::ReadFileText(m_agentLog);
    }

    std::string m_user = SessionUser();
    programtest::SetUpRoot m_root;
    std::string m_serviceLog = m_root.Root().Join("Logs/KestrovaQX.log");
    std::string m_agentLog =
        m_root.Root().Join("Users/" + m_user + "/AppData/Local/Quorlan/Kestrova/Logs/KestrovaSession.log");
    std::string m_store = m_root.Root().Join("Data/EventStore.dat");
    pid_t m_service = -1;
};

TEST_F(AgentServiceRun, InputIsStoredAsUserActivityAndAKilledAgentIsStartedAgainAndRegisters)
{
    const pid_t first = AwaitAgentOtherThan(0, plat::testing::kHangGuard);
    ASSERT_NE(first, 0) << Everything();

    // The session's desktop has had no input until now.
    ASSERT_TRUE(Kplat({"window", "/session", std::to_string(plat::sec::kSimulatedConsoleSessionId), "input", "move",
                       "10", "20"}))
        << Output();
    // Seen at the agent's next input poll, stored at the monitor's next commit:
    // that schedule, then the guard against a hang.
    const std::pair<int, int> activity{EventUserActive, CauseUserInput};
    const bool stored = testsupport::AwaitFile(
        m_store,
        [&](const std::string&) {
            const auto events = testsupport::StoredEvents(m_store);
            return std::find(events.begin(), events.end(), activity) != events.end();
        },
        plat::ScheduledPeriod(25s + 60s) + plat::testing::kHangGuard);
    EXPECT_TRUE(stored) << Everything();

    // The map hears of the loss at its next refresh; the relaunch waits for the
    // first refresh more than a minute and a half after the first launch: at most
    // that and a refresh's minute, then the guard against a hang.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const pid_t second = AwaitAgentOtherThan(first, plat::ScheduledPeriod(90s + 60s) + plat::testing::kHangGuard);
    ASSERT_NE(second, 0) << Everything();

    const std::vector<std::string> launches = LinesWith(ServiceLog(), kLaunchedLine);
    ASSERT_EQ(launches.size(), 2u) << ServiceLog();
    const std::optional<std::time_t> launched = LineSeconds(launches[0]);
    const std::optional<std::time_t> relaunched = LineSeconds(launches[1]);
    ASSERT_TRUE(launched && relaunched) << ServiceLog();
    EXPECT_GE(*relaunched - *launched, plat::ScheduledSeconds(CSessionMap::kLaunchSpacingSeconds)) << ServiceLog();
    // The second agent found none of the first one's leftovers in its way.
    EXPECT_EQ(testsupport::ReadFileText(m_agentLog).find("is already running"), std::string::npos) << Everything();
}

} // namespace
} // namespace agentservicerun
