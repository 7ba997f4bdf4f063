// The service end to end with two session agents in their own processes: the
// process's own service module and start-up on a manual clock, its object served
// to the agents, which its launcher starts as the sessions' users (nobody for
// one of them when the tests run as root). An idle timer's request reaches the
// power journal only when both users proceed and no script vetoes it, and a
// program stopped in a session (its queue's backlog full) does not hold it up on
// its way: the sleep's notices to every session's windows pass it over.
//
// The service's modules are process-wide and keep the clock and the state root of
// their first start-up, so the service runs once for this whole program (its own,
// so no other test's start-up comes first; a global environment starts it before
// the first test and stops it after the last) and each case tells the running
// agents what to answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/RegistryHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "kestrovaqx/service/ServiceModule.h"
#include "kestrovaqx/service/tests/StandInAgents.h"
#include "kestrovaqx/sessions/SessionAgentLauncher.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"
#include "kestrovaqx/usage/interfaces/PredictiveControlInterface.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/identity/ProcessTable.h"
#include "platform/power/PowerJournal.h"
#include "platform/scm/Scm.h"
#include "platform/session/Session.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/sync/Sync.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowList.h"
#include "platform/window/tests/StoppedPump.h"

namespace {

using namespace std::chrono_literals;

// The modules keep the clock they were made with: it lives as long as they do.
plat::ManualClock& ServiceClock()
{
    static plat::ManualClock clock;
    return clock;
}

struct Case {
    const char* name;
    const char* a; // what each agent answers and its scripts do: its configuration lines
    const char* b;
    std::int32_t result;   // the request's: 0 made (the scripts were told), 2 skipped
    const char* skipper;   // the agent that skipped, when one did
    bool journalsSuspend;
    bool stoppedProgram = false; // a program of session 5 is stopped, its queue's backlog full
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The running service, its state root and its two agents.
struct RunningService {
    testsupport::ScopedStateRoot root;
    testsupport::StandInAgents agents;
    std::shared_ptr<plat::wts::FakeSessionSource> sessions = std::make_shared<plat::wts::FakeSessionSource>();
    std::thread run;
    std::vector<pid_t> agentPids;
    std::string failure; // why it is not running as it should
};

std::string Start(RunningService& s)
{
    {
        plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_READ | KEY_WRITE);
        SetRegistryWSTR(key, u"InstallDir", plat::Utf8ToUtf16(s.root.Join("install")));
        SetRegistryWSTR(key, u"DataDir", plat::Utf8ToUtf16(s.root.Join("Data/")));
        SetRegistryWSTR(key, u"LogDir", plat::Utf8ToUtf16(s.root.Join("Logs/")));
        SetRegistryDWORD(key, u"ConfigSource", 0);
    }
    std::string why;
    if (!s.agents.Create(&why) || !s.agents.Install(s.root, &why)) return why;
    // Both register as the users' notifiers, however long a loaded machine
    // keeps the starting service from answering.
    s.agents.Configure(5, "name a\nanswer 0\n" + s.agents.CallsWaitUnderTheHangGuard());
    s.agents.Configure(6, "name b\nanswer 0\n" + s.agents.CallsWaitUnderTheHangGuard());
    s.sessions->Set(testsupport::TwoSessions());
    plat::wts::SetSessionSource(s.sessions);

    CServiceModule& module = GetServiceModule();
    if (module.Main(u"-RegServer") != 0) return "-RegServer failed";
    s.run = std::thread([&module] { module.Run(); });
    if (!CKestrovaQXStartup::Coordinator().WaitUntilStarted(plat::testing::kHangGuard))
            return "the service did not start";
    for (const char* name : {"a", "b"}) {
        const std::string line = s.agents.Await(std::string(name) + " registered ");
        if (line.empty()) {
            std::string said;
            for (const auto& l : s.agents.Lines()) said += "\n  " + l;
            return std::string(name) + " did not register; the agents said:" + said;
        }
        const pid_t pid = std::stoi(line.substr(line.rfind(' ') + 1));
        s.agentPids.push_back(pid);
        // Each as its session's user: a as nobody when the tests run as root.
        struct stat process {};
        const uid_t user = std::string(name) == "a" ? testsupport::AgentUid() : ::geteuid();
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &process) != 0 || process.st_uid != user)
            return std::string(name) + " does not run as uid " + std::to_string(user);
        if (s.agents.Await(std::string(name) + " notifier").empty()) return std::string(name) + " is no notifier";
    }
    return {};
}

RunningService* g_service = nullptr;

class RunningServiceEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A helper process of this program (a session's program) runs no service.
        if (std::string(GTEST_FLAG_GET(filter)).rfind("PowerChangeHelper.", 0) == 0) return;
        plat::SetClock(&ServiceClock());
        g_service = new RunningService;
        g_service->failure = Start(*g_service);
    }
    void TearDown() override
    {
        if (g_service == nullptr) return;
        RunningService& s = *g_service;
        if (s.run.joinable()) {
            // The stop ends the agents too; one that stays is ended here.
            plat::sync::SetEvent(GetServiceModule().GetStopEvent());
            s.run.join();
        }
        auto* launcher = dynamic_cast<CSessionAgentLauncher*>(&SessionAgentLauncher());
        for (pid_t pid : s.agentPids) {
            if (launcher != nullptr && launcher->WaitUntilEnded(pid, plat::testing::kHangGuard)) continue;
            ::kill(pid, SIGKILL);
        }
        plat::wts::SetSessionSource(nullptr);
        plat::sec::SetProcessTable(nullptr);
        delete g_service;
        g_service = nullptr;
        plat::SetClock(nullptr);
    }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new RunningServiceEnvironment);

// The text each change asks the users with, its own in this program's run: a
// skip cancels the calls still out, and an agent may take such a call after the
// next change began; what it says then names its own change, and no later one
// counts it.
std::string ChangeText()
{
    static std::atomic<int> changes{0};
    return "change " + std::to_string(++changes);
}
_STATE_CHANGE_QUERY ChangeQuery(std::int32_t origin, const std::string& text)
{
    _STATE_CHANGE_QUERY query(origin);
    query.SetMessage(plat::Utf8ToUtf16(text));
    return query;
}

std::vector<std::string> Journal()
{
    std::vector<plat::PowerJournalEntry> entries;
    EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
    std::vector<std::string> actions;
    for (const auto& e : entries)
        if (e.action != "ExecutionState") actions.push_back(e.action);
    return actions;
}

class PowerChangeWithAgents : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_TRUE(g_service->failure.empty()) << g_service->failure; }
};

// A window in the session KESTROVA_SESSION names, its pump listening; its handle
// goes to descriptor 3. It pumps until WM_CLOSE.
TEST(PowerChangeHelper, DISABLED_Pump)
{
    namespace w = plat::window;
    const w::HWND window = w::CreateWindowExW(0, u"Static", u"program", 0, 0, 0, 10, 10, 0, 0);
    if (window == 0) std::exit(7);
    w::MSG msg;
    w::PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE);
    const auto handle = static_cast<std::uint32_t>(window);
    if (::write(3, &handle, sizeof handle) != static_cast<ssize_t>(sizeof handle)) std::exit(8);
    while (w::GetMessageW(&msg, 0, 0, 0) > 0) {
        if (msg.message == w::WM_CLOSE) std::exit(3);
        w::DispatchMessageW(&msg);
    }
    std::exit(9);
}

// A program in session 5, stopped with its queue's backlog full, while the
// service's sleeps reach every session's windows as a real sleep's notices
// would; ended whatever the outcome.
class StoppedProgram {
public:
    bool Start()
    {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return false;
        m_pid = plat::testing::StartTestInOtherProcess("PowerChangeHelper.DISABLED_Pump",
                                                       std::string(plat::window::kSessionVariable) + "=5", channel[1]);
        ::close(channel[1]);
        std::uint32_t handle = 0;
        const bool started =
            m_pid > 0 && ::read(channel[0], &handle, sizeof handle) == static_cast<ssize_t>(sizeof handle);
        ::close(channel[0]);
        if (!started ||
            !m_stopped.Stop(m_pid, plat::StatePath("sessions/5/queue-" + std::to_string(m_pid) + ".sock")))
            return false;
        plat::DeliverSleepNotices(true);
        m_notices = true;
        return true;
    }
    ~StoppedProgram()
    {
        if (m_notices) plat::DeliverSleepNotices(false);
        m_stopped.Resume();
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        plat::testing::WaitForTestProcess(m_pid);
    }

private:
    pid_t m_pid = -1;
    plat::window::testing::StoppedPump m_stopped;
    bool m_notices = false;
};

TEST_P(PowerChangeWithAgents, AnIdleTimerRequestSuspendsOnlyWhenBothProceed)
{
    const Case& c = GetParam();
    RunningService& s = *g_service;
    s.agents.Configure(5, std::string("name a\n") + c.a + "\n");
    s.agents.Configure(6, std::string("name b\n") + c.b + "\n");
    s.agents.Forget();
    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    StoppedProgram stopped;
    if (c.stoppedProgram) {
        ASSERT_TRUE(stopped.Start());
    }

    // As the monitor asks when the sleep timer has run out.
    const std::string text = ChangeText();
    _STATE_CHANGE_QUERY query = ChangeQuery(OriginSleepTimer, text);
    query.TargetState = 1;
    query.CountdownMinutes = 0;
    query.CancelOnUserInput = 1;
    const std::uint64_t before = ServiceClock().Monotonic();
    EXPECT_EQ(CStateChangeMgr::GetInstance().InitiateStateChange(query, {}), c.result);
    // The answers alone decided: no clock time was needed.
    EXPECT_EQ(ServiceClock().Monotonic(), before);

    // Each agent asked was asked once, about a suspend with no delay offered; a
    // skip leaves the calls not yet made unmade.
    const bool made = c.result == 0;
    for (const std::string name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> asked = s.agents.Queries(name, text);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "1 0"), static_cast<std::ptrdiff_t>(asked.size()));
        if (made || name == c.skipper) {
            EXPECT_EQ(asked.size(), 1u);
        }
        // The calls were made before the request returned: what they said is written.
        EXPECT_EQ(s.agents.Seen(name + " state-change"), made ? 1u : 0u);
    }
    EXPECT_EQ(Journal(), c.journalsSuspend ? std::vector<std::string>{"Suspend"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, PowerChangeWithAgents,
    ::testing::Values(Case{"BothProceed", "answer 0", "answer 0", 0, "", true},
                      Case{"TheFirstSkips", "answer -1", "answer 0", 2, "a", false},
                      Case{"TheSecondSkips", "answer 0", "answer -1", 2, "b", false},
                      // Both proceed, then b's script thread vetoes.
                      Case{"AScriptVetoes", "answer 0", "answer 0\nstate veto", 0, "", false},
                      Case{"AStoppedProgramDoesNotHoldTheSleep", "answer 0", "answer 0", 0, "", true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A query object of this process that answers proceed only once the test lets it,
// and at once from then on: a user who has not answered yet.
class CHeldQuery final : public CUnknownImpl<IStateChangeQuery> {
public:
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY, std::int32_t* answer) override
    {
        asked.Increment();
        m_released.wait();
        *answer = 0;
        return S_OK;
    }
    void LetAnswer() { std::call_once(m_once, [this] { m_release.set_value(); }); }
    plat::AwaitableCounter asked;

private:
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    std::once_flag m_once;
};

class ServiceDuringAQuery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_service->failure.empty()) << g_service->failure; }
};

// While a user has not answered, what the status programs read through the
// service's objects (kqxctl status and profile, the status window, the property
// page, the tray) answers at once, and a second change asked meanwhile waits until
// the first has ended, then is decided and asked as any other.
TEST_F(ServiceDuringAQuery, StatusReadsAnswerAtOnceAndASecondChangeWaitsItsTurn)
{
    // Only a hang is caught: the reads answer at once, the changes with the answers.
    constexpr auto kHang = plat::testing::kHangGuard;
    RunningService& s = *g_service;
    s.agents.Configure(5, "name a\nanswer 0\n");
    s.agents.Configure(6, "name b\nanswer 0\n");
    s.agents.Forget();
    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    CStateChangeMgr& manager = CStateChangeMgr::GetInstance();
    CSessionProxy& proxy = CStateChangeMgr::GetSessionProxy();
    auto held = MakeComObject<CHeldQuery>();
    ASSERT_EQ(proxy.AddStateChangeNotifier(held.Get()), S_OK);

    const std::string firstText = ChangeText();
    const std::string secondText = ChangeText();
    std::thread first([&manager, firstText] {
        _STATE_CHANGE_QUERY query = ChangeQuery(OriginSleepTimer, firstText);
        query.TargetState = 1;
        query.CountdownMinutes = 1;
        query.CancelOnUserInput = 1;
        EXPECT_EQ(manager.InitiateStateChange(query, {}), 0);
    });
    const auto release = [&] {
        held->LetAnswer();
        if (first.joinable()) first.join();
    };
    if (!held->asked.AwaitAtLeast(1, kHang)) {
        release();
        FAIL() << "the users were not asked";
    }

    {
        // The service's clock stands still: the calls' deadlines run on real time.
        plat::SystemClock realTime;
        plat::remote::CRemotingRuntime runtime(&realTime);
        const plat::CCallDeadline deadline(kHang);
        RegisterServiceInterfaces();
        RegisterPredictiveControlInterfaces();
        CComPtr<IClientStatus> status;
        CComPtr<IVrexProperties> properties;
        CComPtr<IPredictiveControl> predictive;
        EXPECT_EQ(runtime.CreateInstance(CLSID_KestrovaQXService, IClientStatus::kIID, status.ReceiveVoid()), S_OK);
        EXPECT_EQ(runtime.CreateInstance(CLSID_KestrovaQXService, IVrexProperties::kIID, properties.ReceiveVoid()),
                  S_OK);
        EXPECT_EQ(runtime.CreateInstance(CLSID_PredictiveControl, IPredictiveControl::kIID, predictive.ReceiveVoid()),
                  S_OK);
        if (status && properties && predictive) {
            ConnectionRecordBytes connection{};
            PlatformDescriptionBytes client{};
            ClientStatusBytes record{};
            MonitorSettingsBytes monitor{};
            TraceLogSettingsBytes traceLog{};
            std::vector<std::uint8_t> profile;
            std::int32_t a = 0, b = 0, c = 0;
            BSTR folder;
            std::uint16_t usage[96] = {};
            const std::pair<const char*, HRESULT> reads[] = {
                {"GetConnectionInfo", status->GetConnectionInfo(&connection)},
                {"GetClientInfo", status->GetClientInfo(&client)},
                {"GetClientStatus", status->GetClientStatus(&record)},
                {"GetMonitorSettings", status->GetMonitorSettings(&a, &monitor)},
                {"GetTraceLogSettings", status->GetTraceLogSettings(&traceLog)},
                {"GetAppProtInfo", status->GetAppProtInfo(&a, &b, &c)},
                {"IsWOLProxy", status->IsWOLProxy(&a)},
                {"GetSessionDocStatus", status->GetSessionDocStatus(6, &a, &b, &folder)},
                {"GetProfile", properties->GetProfile(&profile)},
                {"IsProfileEnabled", properties->IsProfileEnabled(&a)},
                {"IsOverrideAllowed", properties->IsOverrideAllowed(&a)},
                {"GetOverrideBrindle", properties->GetOverrideBrindle(&a)},
                {"GetPresentationModeTimeLeft", predictive->GetPresentationModeTimeLeft(&a)},
                {"GetAdaptiveStatus", predictive->GetAdaptiveStatus(&a)},
                {"GetPredictedUsage", predictive->GetPredictedUsage(usage, 96)},
                {"GetCurrentUsage", predictive->GetCurrentUsage(usage, 96)},
            };
            for (const auto& [what, hr] : reads) EXPECT_EQ(hr, S_OK) << what;
        }
    }

    const std::uint64_t waiting = manager.RequestsKeptWaiting().Value();
    std::thread second([&manager, secondText] {
        _STATE_CHANGE_QUERY query = ChangeQuery(OriginServer, secondText);
        query.TargetState = 2;
        query.CountdownMinutes = 1;
        EXPECT_EQ(manager.InitiateStateChange(query, {}), 0);
    });
    const bool keptWaiting = manager.RequestsKeptWaiting().AwaitAtLeast(waiting + 1, kHang);
    EXPECT_TRUE(keptWaiting);
    EXPECT_EQ(held->asked.Value(), 1u);
    EXPECT_TRUE(s.agents.Queries("a", secondText).empty());
    EXPECT_TRUE(s.agents.Queries("b", secondText).empty());
    EXPECT_TRUE(Journal().empty());

    release();
    second.join();
    EXPECT_EQ(held->asked.Value(), 2u);
    // Each agent was asked about each change once.
    for (const std::string name : {"a", "b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(s.agents.Queries(name, firstText), std::vector<std::string>{"1 0"});
        EXPECT_EQ(s.agents.Queries(name, secondText), std::vector<std::string>{"2 0"});
    }
    EXPECT_EQ(Journal(), (std::vector<std::string>{"Suspend", "Hibernate"}));
    proxy.RemoveStateChangeNotifier(held.Get());
}

} // namespace
