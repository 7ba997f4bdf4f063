// The service's start-up over the sessions' agents, each in its own process as
// its session's user (the real launcher starts the stand-in agent), over
// sessions as systemd-logind records them. The start-up loads the session
// proxy, as the service's does, and a login notice waits for the start-up to
// end, as the service's does; each agent's call has the remoting layer's
// deadline in its own process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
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
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "platform/base/HangGuard.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/identity/SessionFolder.h"
#include "platform/session/Session.h"
#include "platform/sync/Sync.h"

namespace service_start_agents {

using namespace std::chrono_literals;

constexpr DWORD kFirstSession = 2000;

// The service's start-up, as far as the sessions go: the proxy's load, then the
// started flag that login notices wait for (at most the start wait).
class LoadingNotices final : public IServiceNotices {
public:
    std::function<void()> load;
    HRESULT Startup() override
    {
        const auto begin = std::chrono::steady_clock::now();
        load();
        {
            std::lock_guard lock(m_mutex);
            m_took = std::chrono::steady_clock::now() - begin;
            m_started = true;
        }
        m_changed.notify_all();
        return S_OK;
    }
    // What the service's OnUserLogin does before it passes a notice on.
    void AwaitStarted()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(CServiceModule::kDefaultStartWait), [this] { return m_started; });
    }
    // The start-up's time, once it ended (a hang guard bounds the wait).
    std::optional<std::chrono::duration<double>> Took()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, plat::testing::kHangGuard, [this] { return m_started; })) return std::nullopt;
        return m_took;
    }
    void Shutdown() override {}
    void OnShutdown() override {}
    void OnWake() override {}
    void OnSleep() override {}
    void ProcessPowerBroadcast(DWORD, void*) override {}
    void OnDisplayStateChange(std::int32_t) override {}

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    std::chrono::duration<double> m_took{};
};

// The machine's processes, where the session of some is placed by the test: an
// agent the session started by itself, which the service's launch records do
// not know (systemd-logind's audit session tells it on a real machine).
class PlacedProcessTable final : public plat::sec::IProcessTable {
public:
    std::vector<DWORD> ProcessIds() const override { return m_machine.ProcessIds(); }
    std::optional<plat::sec::ProcessRecord> Find(DWORD pid) const override
    {
        auto record = m_machine.Find(pid);
        std::lock_guard lock(m_mutex);
        if (auto it = m_placed.find(pid); record && it != m_placed.end()) record->sessionId = it->second;
        return record;
    }
    DWORD ActiveConsoleSessionId() const override { return m_machine.ActiveConsoleSessionId(); }
    void Place(DWORD pid, DWORD sessionId)
    {
        std::lock_guard lock(m_mutex);
        m_placed[pid] = sessionId;
    }

private:
    plat::sec::MachineProcessTable m_machine;
    mutable std::mutex m_mutex;
    std::map<DWORD, DWORD> m_placed;
};

// The real launcher behind a gate: while it is shut, each launch waits at it
// (counted), so a test can tell what ends before any agent starts.
class GatedLauncher final : public ISessionAgentLauncher {
public:
    explicit GatedLauncher(ISessionAgentLauncher& real) : m_real(real) {}
    DWORD Launch(const plat::wts::SessionRecord& session, uid_t uid, DWORD* pid) override
    {
        {
            std::unique_lock lock(m_mutex);
            ++m_arrived;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        }
        return m_real.Launch(session, uid, pid);
    }
    void Reap() override { m_real.Reap(); }
    void Shut()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Whether `count` launches reached the gate (a hang guard bounds the wait).
    bool AwaitArrived(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, plat::testing::kHangGuard, [&] { return m_arrived >= count; });
    }

private:
    ISessionAgentLauncher& m_real;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    std::size_t m_arrived = 0;
};

// Lines of the log that hold the text.
std::size_t Count(const std::vector<std::string>& messages, const std::string& text)
{
    std::size_t n = 0;
    for (const std::string& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class ServiceStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterServiceInterfaces();
        RegisterKestrovaQXSessionInterface();
        RegisterStateChangeInterfaces();
        plat::SetClock(&clock);
        plat::sec::SetProcessTable(m_table);
        std::string why;
        ASSERT_TRUE(m_agents.Create(&why)) << why;
        ASSERT_TRUE(m_agents.Install(root, &why)) << why;
    }
    void TearDown() override
    {
        m_gate.Open();
        if (m_proxy) m_proxy->OnServiceStop();
        auto end = [](CSessionAgentLauncher& launcher, pid_t pid) {
            // One that ended was reaped as it ended: its pid may be another's by now.
            if (launcher.WaitUntilEnded(pid, 0ms)) return;
            ::kill(pid, SIGKILL);
            launcher.WaitUntilEnded(pid, plat::testing::kHangGuard);
        };
        for (pid_t pid : m_launcher.Agents()) end(m_launcher, pid);
        for (pid_t pid : m_earlier.Agents()) end(m_earlier, pid);
        if (m_run.joinable()) {
            plat::sync::SetEvent(m_module.GetStopEvent());
            m_run.join();
        }
        m_proxy.reset();
        plat::wts::SetSessionSource(nullptr);
        plat::sec::SetProcessTable(nullptr);
        plat::SetClock(nullptr);
    }

    // Graphical sessions of the agents' user, each with its folder.
    void PlaceSessions(int count)
    {
        const std::string logind = root.Join("logind");
        std::filesystem::create_directories(logind + "/sessions");
        for (int i = 0; i < count; ++i) {
            std::ofstream(logind + "/sessions/" + std::to_string(i + 1))
                << "UID=" << testsupport::AgentUid() << "\nUSER=" << testsupport::AccountOf(testsupport::AgentUid())
                << "\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=user\nREMOTE=0\nAUDIT=" << kFirstSession + i << "\n";
            ASSERT_EQ(plat::sec::EnsureSessionFolder(kFirstSession + i, testsupport::AgentUid()), ERROR_SUCCESS);
        }
        plat::wts::SetSessionSource(std::make_shared<plat::wts::MachineSessionSource>(logind));
    }
    // What the agents said, for a failure's message.
    std::string Said()
    {
        m_agents.Seen({});
        std::string said;
        for (const std::string& line : m_agents.Lines()) said += "\n  " + line;
        return said;
    }
    // The service starts: its COM objects served, then its start-up.
    void Start()
    {
        CSessionProxy::Options options = testsupport::AgentProxyOptions(&clock, &m_gate);
        options.events = &m_events;
        m_proxy = std::make_unique<CSessionProxy>(std::move(options));
        m_notices.load = [this] { m_proxy->Load(); };
        testsupport::ServeSessionProxy(m_module, *m_proxy, [this] { m_notices.AwaitStarted(); });
        ASSERT_EQ(0, m_module.Main(u"-RegServer"));
        m_run = std::thread([this] { m_module.Run(); });
    }

    testsupport::ScopedLogCapture m_log{"KestrovaQX.SessionMap"};
    testsupport::ScopedStateRoot root;
    plat::ManualClock clock;
    testsupport::SessionSharesEvents m_events;
    std::shared_ptr<PlacedProcessTable> m_table = std::make_shared<PlacedProcessTable>();
    // What started the agents before the service did.
    CSessionAgentLauncher m_earlier{KESTROVA_LAUNCH_PATH};
    CSessionAgentLauncher m_launcher{KESTROVA_LAUNCH_PATH};
    GatedLauncher m_gate{m_launcher};
    std::unique_ptr<CSessionProxy> m_proxy;
    LoadingNotices m_notices;
    CServiceModule m_module{m_notices};
    std::thread m_run;
    testsupport::StandInAgents m_agents;
};

// An agent the session started while the service was stopped holds the
// session's mutex and waits for the session's event. The service's start asks
// it to register, and starts no other agent there (one would end at once on
// the mutex).
TEST_F(ServiceStartTest, AnAgentWaitingBeforeTheStartRegistersAndNoOtherIsStarted)
{
    PlaceSessions(1);
    m_agents.Configure(kFirstSession, "name w\nmutex hold\nwait service\n");
    plat::wts::SessionRecord session;
    session.sessionId = kFirstSession;
    DWORD waiting = 0;
    ASSERT_EQ(m_earlier.Launch(session, testsupport::AgentUid(), &waiting), ERROR_SUCCESS);
    ASSERT_EQ(m_agents.Await("w waiting"), "w waiting") << "the agent did not wait for the service: " << Said();
    // Not one the service launched: no launch record names it.
    ASSERT_EQ(plat::sec::RemoveLaunchRecord(waiting), ERROR_SUCCESS);
    ASSERT_FALSE(plat::sec::LaunchedProcessIn(kFirstSession, testsupport::AgentUid()));
    m_table->Place(waiting, kFirstSession);

    const auto start = std::chrono::steady_clock::now();
    Start();
    const std::string line = m_agents.Await("w registered ");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(line, "w registered " + std::to_string(waiting));
    RecordProperty("seconds_to_registration", std::to_string(took.count()));
    ASSERT_TRUE(m_notices.Took());
    pid_t agent = 0;
    EXPECT_TRUE(m_proxy->GetMap().AgentOfSession(kFirstSession, &agent));
    EXPECT_EQ(agent, static_cast<pid_t>(waiting));
    EXPECT_EQ(m_launcher.Running(), 0u) << "the start launched an agent into the session";
    EXPECT_EQ(m_agents.Seen("w mutex-taken"), 0u);
    EXPECT_TRUE(m_log->Contains("KestrovaSession already runs in this session; it was asked to register again."));
    EXPECT_FALSE(m_log->Contains("Successfully restarted KestrovaSession"));
}

// The start-up's time by the number of sessions, for the comparison the
// largest start prints (the cases run in the order of their counts).
std::map<int, double>& StartupSeconds()
{
    static std::map<int, double> seconds;
    return seconds;
}

class ServiceStartOnSessionsTest : public ServiceStartTest, public ::testing::WithParamInterface<int> {};

// A start on one session and on many: the start-up's end, which every agent's
// login notice waits for, does not wait for the agents: it comes while every
// launch it made is held before the launcher (one that waited for a launch
// would not end). Then every agent's login notice and first status call is
// answered, each agent is started once and registers. The agents' calls wait
// as long as a loaded machine may take to start two hundred processes (the
// calls' real deadline is the many-sessions benchmark's to measure, as is the
// start-up's time, which is only printed here).
TEST_P(ServiceStartOnSessionsTest, EveryAgentsLoginAndStatusIsAnsweredInTime)
{
    const int sessions = GetParam();
    PlaceSessions(sessions);
    // Two hundred processes that start, call and register on two loaded cores
    // under a sanitizer take minutes: a bound against a hang, for every call
    // and for them all.
    constexpr std::chrono::milliseconds kAgentsBound = 5 * plat::testing::kHangGuard;
    const std::string wait = std::to_string(kAgentsBound.count() / 1000);
    for (int i = 0; i < sessions; ++i)
        m_agents.Configure(kFirstSession + i,
                           "name a" + std::to_string(i) + "\nmutex hold\nlogin 1\nstatus 1\ndeadline " + wait + "\n");
    m_gate.Shut();
    Start();
    const auto took = m_notices.Took();
    ASSERT_TRUE(took) << "the start-up did not end while the agents' launches were held";
    ASSERT_TRUE(m_gate.AwaitArrived(std::min<std::size_t>(sessions, CSessionMap::kLaunchesAtOnce)))
        << "the start-up did not launch the agents side by side";
    m_gate.Open();
    RecordProperty("startup_seconds", std::to_string(took->count()));
    StartupSeconds()[sessions] = took->count();
    std::printf("start-up on %d sessions: %.3f s\n", sessions, took->count());
    // One bound for them all, so that a fault fails in minutes, not one bound an agent.
    const auto until = std::chrono::steady_clock::now() + kAgentsBound;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    for (int i = 0; i < sessions; ++i) {
        // The status call is an agent's last: its registration and login notice
        // came before, answered or not.
        const std::string name = "a" + std::to_string(i);
        const std::string status = m_agents.Await(name + " status ", left());
        if (status.empty()) {
            m_agents.Seen({});
            std::string said;
            for (const std::string& line : m_agents.Lines())
                if (line.rfind(name + " ", 0) == 0) said += "\n  " + line;
            ADD_FAILURE() << name << " made no status call; it said:" << said;
            continue;
        }
        // Asked at the start and by its launch, an agent may register twice.
        EXPECT_GE(m_agents.Seen(name + " registered "), 1u) << name << " did not register";
        EXPECT_EQ(m_agents.Await(name + " login ", left()), name + " login 0");
        EXPECT_EQ(status, name + " status 0");
    }
    pid_t agent = 0;
    for (int i = 0; i < sessions; ++i) EXPECT_TRUE(m_proxy->GetMap().AgentOfSession(kFirstSession + i, &agent)) << i;
    EXPECT_EQ(m_launcher.Running(), static_cast<std::size_t>(sessions));
    EXPECT_EQ(Count(m_log->Messages(), "Successfully restarted KestrovaSession"), static_cast<std::size_t>(sessions));
    m_agents.Seen({});
    EXPECT_EQ(Count({m_agents.Lines().begin(), m_agents.Lines().end()}, "mutex-taken"), 0u);
    if (const auto one = StartupSeconds().find(1); sessions > 1 && one != StartupSeconds().end()) {
        std::printf("start-up: %.3f s on 1 session, %.3f s on %d sessions\n", one->second, took->count(), sessions);
        RecordProperty("startup_seconds_on_one", std::to_string(one->second));
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, ServiceStartOnSessionsTest, ::testing::Values(1, 200),
                         [](const ::testing::TestParamInfo<int>& param) { return std::to_string(param.param); });

} // namespace service_start_agents
