// The sessions' agents in their own processes: the real launcher starts the
// stand-in agent as the session's user, it registers through the service's
// object, and it takes part in the users' query and the scripts' veto pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/power/WindowsPowerTransitions.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "kestrovaqx/service/tests/ProxyBackend.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/statechange/StateChangeExecutor.h"
#include "platform/base/HangGuard.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/power/PowerJournal.h"
#include "platform/session/Session.h"
#include "platform/sync/Sync.h"
#include "platform/tool/SessionCommand.h"
#include "kestrovaqx/service/tests/ServedSessionProxy.h"
#include "kestrovaqx/service/tests/StandInAgents.h"
#include "kestrovaqx/service/tests/StartedNotices.h"

namespace session_agents {

using namespace std::chrono_literals;

using testsupport::AccountOf;
using testsupport::AgentUid;

class SessionAgentsTest : public testsupport::ServedSessionProxyTest {
protected:
    // What the agent of the session does (see the stand-in agent's lines); its
    // calls to the service wait under the hang guard.
    void Configure(DWORD sessionId, const std::string& lines)
    {
        m_agents.Configure(sessionId, lines + m_agents.CallsWaitUnderTheHangGuard());
    }
    void TwoSessions()
    {
        m_source->Set(testsupport::TwoSessions());
        plat::wts::SetSessionSource(m_source);
    }
    std::string Await(const std::string& start, std::chrono::milliseconds wait = plat::testing::kHangGuard)
    {
        return m_agents.Await(start, wait);
    }
    // The pid of the named agent's registration, or 0.
    pid_t AwaitRegistered(const std::string& name)
    {
        const std::string line = Await(name + " registered ");
        if (line.empty()) {
            std::string seen;
            for (const auto& l : m_agents.Lines()) {
                seen += "\n  " + l;
                if (l.find(" refused ") != std::string::npos) {
                    const pid_t pid = std::stoi(l.substr(l.rfind(' ') + 1));
                    DWORD session = 0;
                    uid_t uid = 0;
                    const bool known = m_proxy->GetMap().SessionOfProcess(pid, &session);
                    const bool user = m_proxy->GetMap().UserOfSession(session, &uid);
                    seen += " (session " + std::to_string(known) + ":" + std::to_string(session) + ", user " +
                            std::to_string(user) + ":" + std::to_string(uid) + ")";
                }
            }
            ADD_FAILURE() << name << " did not register; the agents said:" << seen;
            return 0;
        }
        const pid_t pid = std::stoi(line.substr(line.rfind(' ') + 1));
        m_pids.push_back(pid);
        return pid;
    }
    // Both agents of TwoSessions started and registered.
    void StartTwoAgents()
    {
        TwoSessions();
        m_proxy->Load();
        ASSERT_NE(AwaitRegistered("a"), 0);
        ASSERT_NE(AwaitRegistered("b"), 0);
    }
    std::size_t Seen(const std::string& start) { return m_agents.Seen(start); }

    std::shared_ptr<plat::wts::FakeSessionSource> m_source = std::make_shared<plat::wts::FakeSessionSource>();
};

TEST_F(SessionAgentsTest, ALoggedOnUsersAgentRegistersAtOnceAndAgainPast90SecondsAfterItIsKilled)
{
    const DWORD console = plat::sec::kSimulatedConsoleSessionId;
    Configure(console, "name console\n");
    std::ostringstream out, err;
    ASSERT_EQ(plat::tool::RunSessionCommand({"logon", AccountOf(AgentUid())}, out, err), 0) << err.str();

    const std::uint64_t start = clock.Monotonic();
    m_proxy->Load();
    const pid_t first = AwaitRegistered("console");
    ASSERT_NE(first, 0);
    // At once: no refresh, no clock time in between.
    EXPECT_EQ(clock.Monotonic(), start);
    pid_t agent = 0;
    ASSERT_TRUE(m_proxy->GetMap().AgentOfSession(console, &agent));
    EXPECT_EQ(agent, first);

    ::kill(first, SIGKILL);
    ASSERT_TRUE(m_launcher.WaitUntilEnded(first, plat::testing::kHangGuard));
    // Strictly more than the spacing since the last launch.
    clock.AdvanceSeconds(CSessionMap::kLaunchSpacingSeconds);
    m_proxy->DoPolling();
    EXPECT_FALSE(m_proxy->GetMap().AgentOfSession(console, &agent));
    EXPECT_EQ(m_launcher.Running(), 0u);

    clock.AdvanceSeconds(1);
    m_proxy->DoPolling();
    const pid_t second = AwaitRegistered("console");
    ASSERT_NE(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(m_proxy->GetMap().AgentOfSession(console, &agent));
    EXPECT_EQ(agent, second);
}

// The agent ends with its session's log-off: the service reaps it then, not at
// a later refresh (none runs here), so no zombie of it stays behind.
TEST_F(SessionAgentsTest, AnAgentThatEndsAtItsLogOffIsReapedAtOnce)
{
    testsupport::ScopedLogCapture log("KestrovaQX.SessionMap");
    const DWORD console = plat::sec::kSimulatedConsoleSessionId;
    Configure(console, "name console\n");
    std::ostringstream out, err;
    ASSERT_EQ(plat::tool::RunSessionCommand({"logon", AccountOf(AgentUid())}, out, err), 0) << err.str();
    m_proxy->Load();
    const pid_t agent = AwaitRegistered("console");
    ASSERT_NE(agent, 0);
    const std::uint64_t reaped = m_launcher.Reaped().Value();

    ASSERT_EQ(plat::tool::RunSessionCommand({"logoff"}, out, err), 0) << err.str();
    // As the agent ends when its session logs off (the stand-in has no window to hear it).
    ASSERT_EQ(::kill(agent, SIGTERM), 0);
    ASSERT_TRUE(m_launcher.Reaped().AwaitAtLeast(reaped + 1, plat::testing::kHangGuard));
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(agent), &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD) << "no zombie of agent " << agent;
    EXPECT_TRUE(log->Contains("KestrovaSession (Process ID=" + std::to_string(agent) + ") was ended by signal 15."));
}

TEST_F(SessionAgentsTest, TheUsersAnswersAcrossProcessesGiveTheLargestOfferedDelay)
{
    Configure(5, "name a\nanswer 2\n");
    Configure(6, "name b\nanswer 9\n");
    StartTwoAgents();
    ASSERT_FALSE(Await("a notifier").empty());
    ASSERT_FALSE(Await("b notifier").empty());
    _STATE_CHANGE_QUERY query(OriginSleepTimer);
    query.TargetState = 1;
    query.MaxDelayHours = 4;
    query.CountdownMinutes = 0;
    std::u16string user;
    EXPECT_EQ(m_proxy->QueryChangeState(query, &user), 4); // 9 counts as the 4 offered
    // Registered twice, asked once.
    EXPECT_FALSE(Await("a query 1 4").empty());
    EXPECT_FALSE(Await("b query 1 4").empty());
    EXPECT_EQ(Seen("a query") + Seen("b query"), 0u);
}

TEST_F(SessionAgentsTest, AHungAgentsCallEndsAtTheDeadlineAndItIsRemovedAfterThePass)
{
    Configure(5, "name a\nanswer 0\nquery hang\n");
    Configure(6, "name b\nanswer 1\n");
    StartTwoAgents();
    ASSERT_FALSE(Await("a notifier").empty());
    ASSERT_FALSE(Await("b notifier").empty());
    _STATE_CHANGE_QUERY query(OriginServer);
    query.TargetState = 3;
    query.MaxDelayHours = 4;
    query.CountdownMinutes = 1;
    auto answer = std::async(std::launch::async, [&] { return m_proxy->QueryChangeState(query); });
    ASSERT_FALSE(Await("a query").empty());
    // The countdown plus two minutes, on the service's clock.
    clock.AdvanceSeconds(3 * 60 - 1);
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    clock.AdvanceSeconds(1);
    EXPECT_EQ(answer.get(), 1);
    EXPECT_FALSE(Await("a query-cancelled").empty());
    // Removed: the next query asks b alone.
    EXPECT_EQ(m_proxy->QueryChangeState(query), 1);
    EXPECT_FALSE(Await("b query").empty());
    EXPECT_EQ(Seen("a query"), 0u);
}

TEST_F(SessionAgentsTest, AnAgentThatEndsDuringTheQueryFailsAtOnce)
{
    Configure(5, "name a\nanswer 0\nquery exit\n");
    Configure(6, "name b\nanswer 2\n");
    StartTwoAgents();
    ASSERT_FALSE(Await("a notifier").empty());
    ASSERT_FALSE(Await("b notifier").empty());
    _STATE_CHANGE_QUERY query(OriginServer);
    query.TargetState = 1;
    query.MaxDelayHours = 4;
    EXPECT_EQ(m_proxy->QueryChangeState(query), 2); // no clock time needed
    EXPECT_EQ(m_proxy->QueryChangeState(query), 2);
    EXPECT_FALSE(Await("b query").empty());
    EXPECT_FALSE(Await("b query").empty());
    EXPECT_FALSE(Await("a query").empty());
    EXPECT_EQ(Seen("a query"), 0u);
}

// What another process gave lives as long as its connection: the agent's
// notifiers go when it ends, without a failed query first; and its uid keeps a
// few per session, however many it offers.
TEST_F(SessionAgentsTest, AnAgentsNotifiersAreAFewPerSessionAndGoWithItsConnection)
{
    testsupport::ScopedLogCapture log;
    Configure(5, "name a\nanswer 0\nnotifiers 10\n");
    Configure(6, "name b\nanswer 1\n");
    StartTwoAgents();
    ASSERT_FALSE(Await("b notifier").empty());
    // Its own object, offered twice, is kept once; of the ten more, three fill
    // its session's share and the fourth and later are refused.
    EXPECT_EQ(Await("a notifier "), "a notifier 0 0");
    const std::size_t share = CSessionProxy::kNotifiersPerSession;
    EXPECT_EQ(Await("a notifiers-added "),
              "a notifiers-added " + std::to_string(share - 1) + " " + std::to_string(CSessionProxy::kNotifierShareSpent));
    EXPECT_EQ(m_proxy->NotifierCount(), share + 1);
    EXPECT_TRUE(log->Contains("Refused a state-change notifier of uid " + std::to_string(AgentUid())));

    const std::uint64_t removed = m_proxy->NotifiersRemoved().Value();
    pid_t agent = 0;
    ASSERT_TRUE(m_proxy->GetMap().AgentOfSession(5, &agent));
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    ASSERT_TRUE(m_proxy->NotifiersRemoved().AwaitAtLeast(removed + share, plat::testing::kHangGuard));
    EXPECT_EQ(m_proxy->NotifierCount(), 1u);
    _STATE_CHANGE_QUERY query(OriginServer);
    query.TargetState = 1;
    query.MaxDelayHours = 4;
    EXPECT_EQ(m_proxy->QueryChangeState(query), 1);
    EXPECT_FALSE(log->Contains("could not be asked about the power change"));
}

// A user who logs off while the countdown runs: the session's agent tells the
// service and ends. Its answer counts as none, and the session is out of the map
// while the session list still shows it (its log-off completes after its
// programs end), so no refresh launches an agent for the user who left.
TEST_F(SessionAgentsTest, ALogOffDuringTheCountdownLaunchesNoAgentAndLogsNoError)
{
    Configure(5, "name a\nanswer 0\nquery logoff\n");
    Configure(6, "name b\nanswer 2\n");
    StartTwoAgents();
    ASSERT_FALSE(Await("a notifier").empty());
    ASSERT_FALSE(Await("b notifier").empty());
    testsupport::ScopedLogCapture log;
    _STATE_CHANGE_QUERY query(OriginSleepTimer);
    query.TargetState = 1;
    query.MaxDelayHours = 4;
    query.CountdownMinutes = 1;
    EXPECT_EQ(m_proxy->QueryChangeState(query), 2);
    ASSERT_FALSE(Await("a query").empty());
    // Past the launches' spacing: a session missing its agent would get one now.
    clock.AdvanceSeconds(3 * 60);
    m_proxy->DoPolling();
    m_proxy->SetShowTBNI(true); // a call to every session's agent
    EXPECT_EQ(m_proxy->NotifierCount(), 1u);
    EXPECT_EQ(m_proxy->QueryChangeState(query), 2);
    // The log-off completes: the list no longer shows the session.
    m_source->Set({testsupport::TwoSessions()[1]});
    m_proxy->DoPolling();

    for (const auto& line : log->Lines()) {
        EXPECT_NE(line.level, "ERROR") << line.logger << ": " << line.message;
        EXPECT_EQ(line.message.find("Successfully restarted"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("could not be asked"), std::string::npos) << line.message;
    }
    EXPECT_FALSE(m_proxy->GetMap().AgentOfSession(5, nullptr));
}

// The codes of the records the change leaves.
class RecordingRecorder final : public IConfigExceptionRecorder {
public:
    void SaveException(CExceptionRecord& record) override
    {
        std::lock_guard lock(m_mutex);
        m_codes.push_back(record.GetEventCause());
    }
    std::vector<std::int32_t> Codes() const
    {
        std::lock_guard lock(m_mutex);
        return m_codes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::int32_t> m_codes;
};

struct VetoCase {
    const char* name;
    const char* a; // what each agent's OnStateChange does: its configuration lines
    const char* b;
    bool vetoed;
    bool needsTheBound; // ends only when the scripts' bound passes
};
void PrintTo(const VetoCase& c, std::ostream* os) { *os << c.name; }

class VetoAcrossProcesses : public SessionAgentsTest, public ::testing::WithParamInterface<VetoCase> {
protected:
    // The change as the service carries it out, over the agents' session map.
    RecordingRecorder m_recorder;
    CApplicationProtectionMgr m_protection{nullptr, &m_recorder};
    CWindowsPowerTransitions m_transitions;
    CVistaPowerSchemeUtils m_schemes{&clock};
};

TEST_P(VetoAcrossProcesses, TheScriptsOfEachSessionDecide)
{
    const VetoCase& c = GetParam();
    testsupport::ScopedLogCapture log;
    Configure(5, std::string("name a\n") + c.a + "\n");
    Configure(6, std::string("name b\n") + c.b + "\n");
    StartTwoAgents();
    CStateChangeExecutor executor({m_proxy.get(), &m_protection, &m_transitions, &m_schemes, &m_recorder, &clock});
    const std::uint64_t waits = clock.WaitsStarted();
    auto change = std::async(std::launch::async, [&] { executor.ChangeState(1, false, false); });
    if (c.needsTheBound) {
        // The refresh's two pings, the two agents' calls, then the pass's own wait.
        ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 5));
        // Whatever b's scripts say has reached the service before the bound.
        EXPECT_FALSE(Await("b complete").empty());
        // No scripts configured: the landed ten minutes.
        clock.AdvanceSeconds(10 * 60 - 1);
        EXPECT_EQ(change.wait_for(200ms), std::future_status::timeout);
        clock.AdvanceSeconds(1);
    }
    change.get();
    EXPECT_FALSE(Await("a state-change").empty());
    EXPECT_FALSE(Await("b state-change").empty());
    std::vector<plat::PowerJournalEntry> journal;
    ASSERT_EQ(plat::ReadPowerJournal(&journal), ERROR_SUCCESS);
    std::vector<std::string> actions;
    for (const auto& e : journal) actions.push_back(e.action);
    EXPECT_EQ(actions, c.vetoed ? std::vector<std::string>{} : std::vector<std::string>{"Suspend"});
    EXPECT_EQ(m_recorder.Codes(), c.vetoed ? std::vector<std::int32_t>{ExcVetoedByScript} : std::vector<std::int32_t>{});
    if (std::string(c.b).find("foreign") != std::string::npos) {
        // Refused to the caller, which is not session 5's agent, and logged.
        EXPECT_FALSE(Await("b foreign " + std::to_string(E_ACCESSDENIED)).empty());
        EXPECT_TRUE(log->Contains("OnStateChangeComplete refused to the process"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VetoAcrossProcesses,
    ::testing::Values(VetoCase{"BothProceed", "state complete", "state complete", false, false},
                      VetoCase{"AScriptThreadVetoes", "state veto", "state complete", true, false},
                      VetoCase{"AHungAgentVetoesAtTheBound", "state hang", "state complete", true, true},
                      // b completes for a's session first: a is still awaited.
                      VetoCase{"AForeignCompletionIsIgnored", "state hang", "state complete\nforeign 5", true, true},
                      VetoCase{"AnAgentThatEndsCompletesAtOnce", "state exit", "state complete", false, false},
                      VetoCase{"NoAgentAcceptingEndsAtOnce", "state refuse", "state refuse", false, false}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace session_agents
