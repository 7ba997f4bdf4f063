// The sessions' agents in their own processes: the real launcher starts the
// stand-in agent as the session's user, it registers through the service's
// object, and it takes part in the users' query and the scripts' veto pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "kestrovaqx/service/tests/ProxyBackend.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/Text.h"
#include "platform/com/Guid.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/registry/Registry.h"
#include "platform/session/Session.h"
#include "platform/sync/Sync.h"
#include "platform/tool/SessionCommand.h"
#include "kestrovaqx/service/tests/StartedNotices.h"

namespace session_agents {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Who a session's agent runs as: nobody when the tests run as root.
uid_t AgentUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

std::string AccountOf(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::string();
}

void SetDefaultString(const std::u16string& key, const std::string& value)
{
    HKEY hkey = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_READ | KEY_WRITE, &hkey, nullptr), ERROR_SUCCESS);
    std::vector<BYTE> bytes;
    for (char16_t c : plat::Utf8ToUtf16(value)) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(plat::RegSetValueEx(hkey, u"", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
    plat::RegCloseKey(hkey);
}

class SessionAgentsTest : public ::testing::Test {
protected:
    SessionAgentsTest() : m_module(m_notices) {}

    void SetUp() override
    {
        RegisterServiceInterfaces();
        RegisterKestrovaQXSessionInterface();
        RegisterStateChangeInterfaces();
        plat::SetClock(&clock);
        // As the service installs it: the machine's processes, the launched agents among them.
        plat::sec::SetProcessTable(std::make_shared<plat::sec::MachineProcessTable>());
        m_folder = (fs::temp_directory_path() / "kestrova-agents-XXXXXX").string();
        ASSERT_NE(::mkdtemp(m_folder.data()), nullptr);
        ::chmod(m_folder.c_str(), 0777); // the agents write as their users
        const std::string fifo = m_folder + "/events";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ::chmod(fifo.c_str(), 0666);
        m_events = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_events, 0);
        // Ours keeps the FIFO from reporting a hang-up between agents.
        m_keepOpen = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(m_keepOpen, 0);

        fs::create_directories(root.Join("bin"));
        ::chmod(root.Join("bin").c_str(), 0755);
        const std::string script = root.Join("bin/agent.sh");
        std::ofstream(script) << "#!/bin/sh\nexec " << TEST_SESSION_AGENT_PATH << " register " << m_folder << "\n";
        ::chmod(script.c_str(), 0755);
        SetDefaultString(u"CLSID\\" + plat::GuidToString(CLSID_KestrovaQXSession) + u"\\LocalServer32", script);

        CSessionProxy::Options o;
        o.clock = &clock;
        o.launcher = &m_launcher;
        o.appProtSettings = [] { return CAppProtSettings(); };
        o.scriptsDir = [] { return std::u16string(u"/nonexistent"); };
        o.scriptTimeout = [] { return std::chrono::seconds(300); };
        m_proxy = std::make_unique<CSessionProxy>(o);

        auto factory = MakeComObject<CKestrovaQXServiceFactory>(std::make_shared<testsupport::ProxyBackend>(*m_proxy),
                                                                m_proxy->GetSessionDirectory());
        m_module.SetClassObjects({{CLSID_KestrovaQXService, kKestrovaQXServiceProgId, u"KestrovaQX.KestrovaQXService",
                                   u"KestrovaQXService Class", CComPtr<IClassFactory>(factory.Get())}});
        ASSERT_EQ(0, m_module.Main(u"-RegServer"));
        auto started = m_notices.started.get_future();
        m_run = std::thread([this] { m_module.Run(); });
        ASSERT_EQ(std::future_status::ready, started.wait_for(30s));
    }
    void TearDown() override
    {
        if (m_proxy) m_proxy->OnServiceStop();
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            m_launcher.WaitUntilEnded(pid, 30s);
        }
        if (m_run.joinable()) {
            plat::sync::SetEvent(m_module.GetStopEvent());
            m_run.join();
        }
        m_proxy.reset();
        plat::wts::SetSessionSource(nullptr);
        if (m_events >= 0) ::close(m_events);
        if (m_keepOpen >= 0) ::close(m_keepOpen);
        std::error_code ec;
        fs::remove_all(m_folder, ec);
        plat::sec::SetProcessTable(nullptr);
        plat::SetClock(nullptr);
    }

    // What the agent of the session does (see the stand-in agent's lines).
    void Configure(DWORD sessionId, const std::string& lines)
    {
        std::ofstream(m_folder + "/agent-" + std::to_string(sessionId) + ".conf") << lines;
    }
    // Two sessions of the fake session list: 5 is nobody's (when root), 6 ours.
    void TwoSessions()
    {
        auto record = [](DWORD id, uid_t uid) {
            plat::wts::SessionRecord r;
            r.sessionId = id;
            r.state = plat::wts::WTSActive;
            r.userName = plat::Utf8ToUtf16(AccountOf(uid));
            r.domain = u"HOST";
            r.uid = uid;
            return r;
        };
        m_source->Set({record(5, AgentUid()), record(6, ::geteuid())});
        plat::wts::SetSessionSource(m_source);
    }

    // The next line starting with the text (lines seen before are searched
    // first, and the one found is taken); empty when none came in time.
    std::string Await(const std::string& start, std::chrono::milliseconds wait = 30s)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
                if (it->rfind(start, 0) == 0) {
                    std::string line = *it;
                    m_lines.erase(it);
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{m_events, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(m_events, buffer, sizeof buffer);
            if (n > 0) m_partial.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = m_partial.find('\n')) != std::string::npos;) {
                m_lines.push_back(m_partial.substr(0, eol));
                m_partial.erase(0, eol + 1);
            }
        }
    }
    // The pid of the named agent's registration, or 0.
    pid_t AwaitRegistered(const std::string& name)
    {
        const std::string line = Await(name + " registered ");
        if (line.empty()) {
            std::string seen;
            for (const auto& l : m_lines) {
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
    std::size_t Seen(const std::string& start) const
    {
        return static_cast<std::size_t>(
            std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }

    testsupport::ScopedStateRoot root;
    plat::ManualClock clock;
    std::shared_ptr<plat::wts::FakeSessionSource> m_source = std::make_shared<plat::wts::FakeSessionSource>();
    CSessionAgentLauncher m_launcher{KESTROVA_LAUNCH_PATH};
    std::unique_ptr<CSessionProxy> m_proxy;
    testsupport::StartedNotices m_notices;
    CServiceModule m_module;
    std::thread m_run;
    std::string m_folder;
    int m_events = -1;
    int m_keepOpen = -1;
    std::deque<std::string> m_lines;
    std::string m_partial;
    std::vector<pid_t> m_pids;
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
    ASSERT_TRUE(m_launcher.WaitUntilEnded(first, 30s));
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

struct VetoCase {
    const char* name;
    const char* a; // the "state" of each agent
    const char* b;
    bool vetoed;
    bool needsTheBound; // ends only when the scripts' bound passes
};
void PrintTo(const VetoCase& c, std::ostream* os) { *os << c.name; }

class VetoAcrossProcesses : public SessionAgentsTest, public ::testing::WithParamInterface<VetoCase> {};

TEST_P(VetoAcrossProcesses, TheScriptsOfEachSessionDecide)
{
    const VetoCase& c = GetParam();
    Configure(5, std::string("name a\nstate ") + c.a + "\n");
    Configure(6, std::string("name b\nstate ") + c.b + "\n");
    StartTwoAgents();
    const std::uint64_t waits = clock.WaitsStarted();
    auto pass = std::async(std::launch::async, [&] { return m_proxy->OnStateChanging(1); });
    if (c.needsTheBound) {
        // The refresh's two pings, the two agents' calls, then the pass's own wait.
        ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 5));
        // No scripts configured: the landed ten minutes.
        clock.AdvanceSeconds(10 * 60 - 1);
        EXPECT_EQ(pass.wait_for(200ms), std::future_status::timeout);
        clock.AdvanceSeconds(1);
    }
    EXPECT_EQ(pass.get(), c.vetoed);
    EXPECT_FALSE(Await("a state-change").empty());
    EXPECT_FALSE(Await("b state-change").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, VetoAcrossProcesses,
    ::testing::Values(VetoCase{"BothProceed", "complete", "complete", false, false},
                      VetoCase{"AScriptThreadVetoes", "veto", "complete", true, false},
                      VetoCase{"AHungAgentVetoesAtTheBound", "hang", "complete", true, true},
                      VetoCase{"AnAgentThatEndsCompletesAtOnce", "exit", "complete", false, false},
                      VetoCase{"NoAgentAcceptingEndsAtOnce", "refuse", "refuse", false, false}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace session_agents
