#include "kestrovaqx/sessions/SessionProxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include "common/QuorlanException.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"
#include "platform/com/remote/CallContext.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/Sid.h"
#include "platform/session/Session.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/sessions/ScriptComObjects.h"

extern char** environ;

namespace {

// An agent's query object: answers as told, or leaves the answer untouched.
class FakeQuery final : public CUnknownImpl<IStateChangeQuery> {
public:
    FakeQuery(std::optional<std::int32_t> answer, HRESULT result) : m_answer(answer), m_result(result) {}
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) override
    {
        ++calls;
        lastTarget = query.TargetState;
        if (m_answer) *answer = *m_answer;
        return m_result;
    }
    int calls = 0;
    std::int32_t lastTarget = -2;

private:
    std::optional<std::int32_t> m_answer;
    HRESULT m_result;
};

struct Answer {
    std::optional<std::int32_t> value;
    HRESULT result = S_OK;
};

struct AggregationCase {
    const char* name;
    std::vector<Answer> answers;
    std::int32_t expected;
    // For each agent: still asked on a second query.
    std::vector<bool> registeredAfter;
};

// A case prints as its name, so that CTest's test names stay the same from build to build.
void PrintTo(const AggregationCase& c, std::ostream* os) { *os << c.name; }

class QueryAggregation : public ::testing::TestWithParam<AggregationCase> {};

TEST_P(QueryAggregation, CombinesTheAgentsAnswers)
{
    const AggregationCase& c = GetParam();
    CSessionProxy proxy;
    std::vector<CComPtr<FakeQuery>> queries;
    for (const Answer& a : c.answers) {
        queries.push_back(MakeComObject<FakeQuery>(a.value, a.result));
        ASSERT_EQ(proxy.AddStateChangeNotifier(queries.back().Get()), S_OK);
    }
    _STATE_CHANGE_QUERY query(OriginServer);
    query.TargetState = 3;
    query.MaxDelayHours = 6;
    EXPECT_EQ(proxy.QueryChangeState(query), c.expected);

    // Without the skipping agents, a second query asks every agent that is
    // still registered.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Answer& a = c.answers[i];
        if (SUCCEEDED(a.result) && (!a.value || *a.value < 0)) proxy.RemoveStateChangeNotifier(queries[i].Get());
        queries[i]->calls = 0;
    }
    proxy.QueryChangeState(query);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Answer& a = c.answers[i];
        if (SUCCEEDED(a.result) && (!a.value || *a.value < 0)) continue;
        EXPECT_EQ(queries[i]->calls, c.registeredAfter[i] ? 1 : 0) << "agent " << i;
        if (queries[i]->calls > 0) {
            EXPECT_EQ(queries[i]->lastTarget, 3);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, QueryAggregation,
    ::testing::Values(AggregationCase{"NoAgent", {}, 0, {}},
                      AggregationCase{"AllProceed", {{0}, {0}}, 0, {true, true}},
                      AggregationCase{"LargestDelay", {{0}, {2}, {5}}, 5, {true, true, true}},
                      AggregationCase{"ADelayAboveTheOfferCountsAsIt", {{9}, {2}}, 6, {true, true}},
                      AggregationCase{"SkipWinsOverDelay", {{3}, {-1}}, -1, {true, true}},
                      AggregationCase{"SkipWinsOverProceed", {{-1}, {0}, {0}}, -1, {true, true, true}},
                      AggregationCase{"UntouchedAnswerIsSkip", {{std::nullopt}, {4}}, -1, {true, true}},
                      AggregationCase{"FailedAgentRemoved", {{2, E_FAIL}, {1}}, 1, {false, true}},
                      AggregationCase{"FailedAgentKeptAfterSkip", {{0, E_FAIL}, {-1}}, -1, {true, true}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StateChangeNotifierRegistry, RegistersAnObjectOnceAndRefusesOneWithoutQuery)
{
    CSessionProxy proxy;
    auto query = MakeComObject<FakeQuery>(2, S_OK);
    EXPECT_EQ(proxy.AddStateChangeNotifier(query.Get()), S_OK);
    EXPECT_EQ(proxy.AddStateChangeNotifier(query.Get()), S_OK);
    // The registry holds the object and its query interface once: two more
    // references than ours.
    EXPECT_EQ(query->AddRef(), 4u);
    query->Release();
    _STATE_CHANGE_QUERY offer(OriginServer);
    offer.MaxDelayHours = 2;
    EXPECT_EQ(proxy.QueryChangeState(offer), 2);
    EXPECT_EQ(query->calls, 1);

    EXPECT_EQ(proxy.RemoveStateChangeNotifier(query.Get()), S_OK);
    EXPECT_EQ(proxy.RemoveStateChangeNotifier(query.Get()), S_OK);
    EXPECT_EQ(query->AddRef(), 2u);
    query->Release();
    EXPECT_EQ(proxy.QueryChangeState(_STATE_CHANGE_QUERY(OriginServer)), 0);

    auto instance = MakeComObject<CStateChangeInstanceComObj>();
    EXPECT_EQ(proxy.AddStateChangeNotifier(instance.Get()), E_NOINTERFACE);
}

} // namespace

// What the remoting layer's worker sets around a served call (its header is the
// layer's own).
namespace plat::remote {
void SetCurrentCallContext(const RemoteCallContext* context) noexcept;
}

namespace {

// A call as the remoting layer serves it from another process: its caller's
// uid and pid, for the life of the scope.
class RemoteCallerScope {
public:
    RemoteCallerScope(uid_t uid, pid_t pid)
    {
        m_context.uid = uid;
        m_context.pid = pid;
        plat::remote::SetCurrentCallContext(&m_context);
    }
    ~RemoteCallerScope() { plat::remote::SetCurrentCallContext(nullptr); }
    RemoteCallerScope(const RemoteCallerScope&) = delete;
    RemoteCallerScope& operator=(const RemoteCallerScope&) = delete;

private:
    plat::RemoteCallContext m_context;
};

constexpr uid_t kNotifierAlice = 61001;
constexpr uid_t kNotifierBob = 61002;
constexpr DWORD kAliceAgentPid = 4242; // in session 5
constexpr DWORD kBobAgentPid = 4343;   // in session 6

// Agents in other processes registering their query objects: the sessions and
// their users' processes as the map and the process table see them.
class RemoteNotifiers : public ::testing::Test {
protected:
    RemoteNotifiers()
    {
        plat::wts::SetSessionSource(m_source);
        auto process = [this](DWORD pid, uid_t uid, const char16_t* name, DWORD session) {
            m_table->AddProcess(pid, u"KestrovaSession",
                                plat::sec::MakeInteractiveUserToken(plat::sec::UnixUserSid(uid), u"HOST", name, session, session));
        };
        process(kAliceAgentPid, kNotifierAlice, u"alice", 5);
        process(kBobAgentPid, kNotifierBob, u"bob", 6);
        plat::sec::SetProcessTable(m_table);
    }
    ~RemoteNotifiers() override
    {
        plat::sec::SetProcessTable(nullptr);
        plat::wts::SetSessionSource(nullptr);
    }
    static plat::wts::SessionRecord Listed(DWORD id, uid_t uid, const char16_t* name)
    {
        plat::wts::SessionRecord r;
        r.sessionId = id;
        r.state = plat::wts::WTSActive;
        r.userName = name;
        r.domain = u"HOST";
        r.uid = uid;
        return r;
    }
    // A proxy whose map has listed the sessions (no agent is launched).
    std::unique_ptr<CSessionProxy> Proxy(std::vector<plat::wts::SessionRecord> sessions)
    {
        m_source->Set(std::move(sessions));
        CSessionProxy::Options options;
        options.clock = &clock;
        options.serviceUid = 0;
        auto proxy = std::make_unique<CSessionProxy>(options);
        proxy->GetMap().UpdateSessionList();
        return proxy;
    }
    // Registers a fresh query object as the caller; the result.
    HRESULT AddAs(CSessionProxy& proxy, uid_t uid, pid_t pid, std::int32_t answer = 0)
    {
        m_queries.push_back(MakeComObject<FakeQuery>(answer, S_OK));
        RemoteCallerScope caller(uid, pid);
        return proxy.AddStateChangeNotifier(m_queries.back().Get());
    }

    testsupport::ScopedStateRoot root; // the map places the sessions' folders
    plat::ManualClock clock;
    std::shared_ptr<plat::wts::FakeSessionSource> m_source = std::make_shared<plat::wts::FakeSessionSource>();
    std::shared_ptr<plat::sec::FakeProcessTable> m_table = std::make_shared<plat::sec::FakeProcessTable>();
    std::vector<CComPtr<FakeQuery>> m_queries;
};

// The session's log-off takes its agents' query objects away at once, not at
// the next query or when their connection closes: the other user's stay.
TEST_F(RemoteNotifiers, ALogOffRemovesTheSessionsNotifiersAtOnce)
{
    auto proxy = Proxy({Listed(5, kNotifierAlice, u"alice"), Listed(6, kNotifierBob, u"bob")});
    ASSERT_EQ(AddAs(*proxy, kNotifierAlice, kAliceAgentPid), S_OK);
    ASSERT_EQ(AddAs(*proxy, kNotifierAlice, kAliceAgentPid), S_OK);
    ASSERT_EQ(AddAs(*proxy, kNotifierBob, kBobAgentPid, 3), S_OK);
    ASSERT_EQ(proxy->NotifierCount(), 3u);
    const std::uint64_t removed = proxy->NotifiersRemoved().Value();
    {
        RemoteCallerScope caller(kNotifierAlice, kAliceAgentPid);
        proxy->OnUserLogout(u"alice", u"HOST");
    }
    EXPECT_EQ(proxy->NotifierCount(), 1u);
    EXPECT_EQ(proxy->NotifiersRemoved().Value(), removed + 2);
    _STATE_CHANGE_QUERY offer(OriginServer);
    offer.MaxDelayHours = 6;
    EXPECT_EQ(proxy->QueryChangeState(offer), 3);
    EXPECT_EQ(m_queries[0]->calls + m_queries[1]->calls, 0);
}

struct NotifierShareCase {
    const char* name;
    std::vector<DWORD> aliceSessions;
};

// A case prints as its name, so that CTest's test names stay the same from build to build.
void PrintTo(const NotifierShareCase& c, std::ostream* os) { *os << c.name; }

class NotifierShare : public RemoteNotifiers, public ::testing::WithParamInterface<NotifierShareCase> {};

// A uid keeps kNotifiersPerSession for each of its own sessions: the last of
// its share is taken, the next refused; another user's session adds nothing to
// it, and that user's own share is untouched.
TEST_P(NotifierShare, GrowsWithTheUsersOwnSessions)
{
    const NotifierShareCase& c = GetParam();
    std::vector<plat::wts::SessionRecord> sessions{Listed(6, kNotifierBob, u"bob")};
    for (DWORD id : c.aliceSessions) sessions.push_back(Listed(id, kNotifierAlice, u"alice"));
    auto proxy = Proxy(sessions);
    const std::size_t share = CSessionProxy::kNotifiersPerSession * c.aliceSessions.size();
    for (std::size_t i = 0; i < share; ++i) ASSERT_EQ(AddAs(*proxy, kNotifierAlice, kAliceAgentPid), S_OK) << i;
    EXPECT_EQ(AddAs(*proxy, kNotifierAlice, kAliceAgentPid), CSessionProxy::kNotifierShareSpent);
    EXPECT_EQ(proxy->NotifierCount(), share);
    EXPECT_EQ(AddAs(*proxy, kNotifierBob, kBobAgentPid), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, NotifierShare,
                         ::testing::Values(NotifierShareCase{"OneSession", {5}}, NotifierShareCase{"TwoSessions", {5, 7}}),
                         [](const auto& p) { return std::string(p.param.name); });

// An agent's query object that never answers: its call ends only when the
// caller cancels it, as a call to another process does.
class SilentQuery final : public CUnknownImpl<IStateChangeQuery> {
public:
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY, std::int32_t*) override
    {
        asked.Increment();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, plat::CCallCancel::Current(), [] { return false; });
        cancelled.Increment();
        return RPC_E_CALL_CANCELED;
    }
    plat::AwaitableCounter asked;
    plat::AwaitableCounter cancelled;

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
};

// Agents that never answer delay a power change by one deadline together, not
// one each, and no registration waits for them meanwhile.
TEST(UsersQuery, AgentsThatNeverAnswerCostOneDeadlineInAll)
{
    plat::ManualClock clock;
    CSessionProxy::Options options;
    options.clock = &clock;
    CSessionProxy proxy(options);
    std::vector<CComPtr<SilentQuery>> silent{MakeComObject<SilentQuery>(), MakeComObject<SilentQuery>()};
    for (auto& q : silent) ASSERT_EQ(proxy.AddStateChangeNotifier(q.Get()), S_OK);
    _STATE_CHANGE_QUERY query(OriginSleepTimer);
    query.TargetState = 1;
    query.MaxDelayHours = 4;
    query.CountdownMinutes = 1;
    const std::uint64_t waits = clock.WaitsStarted();
    auto answer = std::async(std::launch::async, [&] { return proxy.QueryChangeState(query); });
    for (auto& q : silent) ASSERT_TRUE(q->asked.AwaitAtLeast(1, plat::testing::kHangGuard));
    ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 1));

    auto late = MakeComObject<FakeQuery>(0, S_OK);
    auto registered = std::async(std::launch::async, [&] { return proxy.AddStateChangeNotifier(late.Get()); });
    ASSERT_EQ(registered.wait_for(plat::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(registered.get(), S_OK);

    // The countdown and its margin, once.
    const std::chrono::milliseconds deadline = std::chrono::minutes(1) + CSessionProxy::kQueryMargin;
    clock.Advance((deadline - std::chrono::milliseconds(1)).count() * plat::kTicksPerMillisecond);
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.Advance(plat::kTicksPerMillisecond);
    ASSERT_EQ(answer.wait_for(plat::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0);
    // Their calls were given up, and they are removed after the pass; the one
    // registered meanwhile stays.
    for (auto& q : silent) EXPECT_EQ(q->cancelled.Value(), 1u);
    EXPECT_EQ(proxy.NotifierCount(), 1u);
}

// A skip ends the query at once, whoever has not answered yet.
TEST(UsersQuery, ASkipEndsTheQueryWithoutWaitingForTheSilent)
{
    plat::ManualClock clock;
    CSessionProxy::Options options;
    options.clock = &clock;
    CSessionProxy proxy(options);
    auto silent = MakeComObject<SilentQuery>();
    auto skipping = MakeComObject<FakeQuery>(-1, S_OK);
    ASSERT_EQ(proxy.AddStateChangeNotifier(silent.Get()), S_OK);
    ASSERT_EQ(proxy.AddStateChangeNotifier(skipping.Get(), u"PC\\ann"), S_OK);
    _STATE_CHANGE_QUERY query(OriginServer);
    query.CountdownMinutes = 5;
    std::u16string by;
    auto answer = std::async(std::launch::async, [&] { return proxy.QueryChangeState(query, &by); });
    ASSERT_EQ(answer.wait_for(plat::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(answer.get(), -1);
    EXPECT_EQ(by, u"PC\\ann");
    // Not a failure of the silent one, whose call was given up: it stays registered.
    EXPECT_EQ(silent->cancelled.Value(), silent->asked.Value());
    EXPECT_EQ(proxy.NotifierCount(), 2u);
}

// A session agent whose scripts run as told: at once inside OnStateChange, or
// when the test says so.
class FakeAgent final : public ISessionStateChangeAgent {
public:
    enum Mode { CompleteAtOnce, VetoAtOnce, Refuse, Silent };
    FakeAgent(CSessionProxy& proxy, std::uint32_t id, Mode mode) : m_proxy(proxy), m_id(id), m_mode(mode) {}
    std::uint32_t SessionId() const override { return m_id; }
    HRESULT OnStateChange(IStateChangeInstance* instance) override
    {
        instance->get_NewState(&newState);
        instance->get_Timestamp(&timestamp);
        held = instance;
        switch (m_mode) {
        case Refuse: return E_FAIL;
        case VetoAtOnce: instance->put_Vetoed(VARIANT_TRUE); [[fallthrough]];
        case CompleteAtOnce: m_proxy.OnStateChangeComplete(m_id); break;
        case Silent: break;
        }
        return S_OK;
    }
    std::int32_t newState = 0;
    FILETIME timestamp = 0;
    CComPtr<IStateChangeInstance> held;

private:
    CSessionProxy& m_proxy;
    std::uint32_t m_id;
    Mode m_mode;
};

struct VetoCase {
    const char* name;
    std::vector<FakeAgent::Mode> agents;
    bool vetoed;
};

void PrintTo(const VetoCase& c, std::ostream* os) { *os << c.name; }

class VetoPass : public ::testing::TestWithParam<VetoCase> {};

TEST_P(VetoPass, ReadsTheScriptsVetoOnceEveryAgentIsDone)
{
    plat::ManualClock clock;
    CSessionProxy proxy({&clock, std::chrono::minutes(10)});
    std::vector<std::shared_ptr<FakeAgent>> agents;
    std::uint32_t id = 1;
    for (auto mode : GetParam().agents) {
        agents.push_back(std::make_shared<FakeAgent>(proxy, id++, mode));
        proxy.AddSessionAgent(agents.back());
    }
    EXPECT_EQ(proxy.OnStateChanging(3), GetParam().vetoed);
    for (const auto& agent : agents) {
        EXPECT_EQ(agent->newState, 16);
        EXPECT_EQ(agent->timestamp, clock.Now());
    }
    EXPECT_EQ(clock.WaitsStarted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, VetoPass,
    ::testing::Values(VetoCase{"None", {}, false}, VetoCase{"OneProceeds", {FakeAgent::CompleteAtOnce}, false},
                      VetoCase{"OneVetoes", {FakeAgent::VetoAtOnce}, true},
                      VetoCase{"TwoProceed", {FakeAgent::CompleteAtOnce, FakeAgent::CompleteAtOnce}, false},
                      VetoCase{"OneOfTwoVetoes", {FakeAgent::CompleteAtOnce, FakeAgent::VetoAtOnce}, true},
                      VetoCase{"RefusingAgentNotWaitedFor", {FakeAgent::Refuse, FakeAgent::CompleteAtOnce}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(VetoPassWait, WaitsForALateCompletionAndItsVeto)
{
    plat::ManualClock clock;
    CSessionProxy proxy({&clock, std::chrono::minutes(10)});
    auto quick = std::make_shared<FakeAgent>(proxy, 1, FakeAgent::CompleteAtOnce);
    auto late = std::make_shared<FakeAgent>(proxy, 2, FakeAgent::Silent);
    proxy.AddSessionAgent(quick);
    proxy.AddSessionAgent(late);
    auto pass = std::async(std::launch::async, [&] { return proxy.OnStateChanging(1); });
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));
    // A report for a session not in the pass changes nothing.
    proxy.OnStateChangeComplete(7);
    late->held->put_Vetoed(VARIANT_TRUE);
    proxy.OnStateChangeComplete(2);
    EXPECT_TRUE(pass.get());
    EXPECT_EQ(late->newState, 1);
}

// Its scripts may still be saving documents: the change is not made.
TEST(VetoPassWait, SilentSessionVetoesAtTheScriptsBound)
{
    plat::ManualClock clock;
    CSessionProxy::Options options{&clock, std::chrono::seconds(30)};
    CAppProtSettings settings;
    settings.SetEnabled(true);
    for (const char16_t* name : {u"Editor", u"Sheet", u"Mail"}) {
        CProtectedAppSettings app;
        app.SetName(name);
        app.SetProtectionAction(name[0] == u'M' ? u"TerminateApplication" : u"RunScript");
        settings.AddApplication(app);
    }
    options.appProtSettings = [settings] { return settings; };
    options.scriptTimeout = [] { return std::chrono::seconds(100); };
    CSessionProxy proxy(options);
    auto silent = std::make_shared<FakeAgent>(proxy, 4, FakeAgent::Silent);
    proxy.AddSessionAgent(silent);
    auto pass = std::async(std::launch::async, [&] { return proxy.OnStateChanging(2); });
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));
    // Two scripts of 100 seconds, plus two minutes.
    clock.AdvanceSeconds(319);
    EXPECT_EQ(pass.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock.AdvanceSeconds(1);
    EXPECT_TRUE(pass.get());

    // Its report after the pass is ignored, and the next pass runs normally.
    proxy.OnStateChangeComplete(4);
    proxy.RemoveSessionAgent(4);
    proxy.AddSessionAgent(std::make_shared<FakeAgent>(proxy, 5, FakeAgent::VetoAtOnce));
    EXPECT_TRUE(proxy.OnStateChanging(2));
}

// An agent in another process that ends while its scripts run has nothing left
// to wait for: the pass ends at once, not at the bound.
TEST(VetoPassWait, AnAgentWhoseProcessEndsCompletesAtOnce)
{
    class CProcessAgent final : public ISessionStateChangeAgent {
    public:
        explicit CProcessAgent(pid_t pid) : m_pid(pid) {}
        std::uint32_t SessionId() const override { return 8; }
        pid_t ProcessId() const override { return m_pid; }
        HRESULT OnStateChange(IStateChangeInstance*) override { return S_OK; }

    private:
        pid_t m_pid;
    };
    // The agent's stand-in reads its input until the test closes it.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("read line"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);

    plat::ManualClock clock;
    CSessionProxy proxy({&clock, std::chrono::minutes(10)});
    proxy.AddSessionAgent(std::make_shared<CProcessAgent>(child));
    auto pass = std::async(std::launch::async, [&] { return proxy.OnStateChanging(1); });
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));
    ::close(input[1]);
    EXPECT_FALSE(pass.get());
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST(SessionStateChangeNotifier, RefusesANullInstanceAndStaysUsable)
{
    plat::ManualClock clock;
    CSessionStateChangeNotifier notifier(clock);
    EXPECT_ANY_THROW(notifier.NotifyAndWait(nullptr, {}));
    auto instance = MakeComObject<CStateChangeInstanceComObj>();
    EXPECT_NO_THROW(notifier.NotifyAndWait(instance.Get(), {}));
}

// A pass started while another runs (here from inside an agent's call, so the
// first is certainly running) is refused and leaves the first one whole.
TEST(SessionStateChangeNotifier, ASecondPassWhileOneRunsIsRefused)
{
    class CNestingAgent final : public ISessionStateChangeAgent {
    public:
        explicit CNestingAgent(CSessionStateChangeNotifier& notifier) : m_notifier(notifier) {}
        std::uint32_t SessionId() const override { return 3; }
        HRESULT OnStateChange(IStateChangeInstance* instance) override
        {
            try {
                m_notifier.NotifyAndWait(instance, {});
            } catch (const CQuorlanException&) {
                refused = true;
            }
            m_notifier.SetSessionStateChangeComplete(SessionId());
            return S_OK;
        }
        bool refused = false;

    private:
        CSessionStateChangeNotifier& m_notifier;
    };

    plat::ManualClock clock;
    CSessionStateChangeNotifier notifier(clock);
    auto agent = std::make_shared<CNestingAgent>(notifier);
    auto instance = MakeComObject<CStateChangeInstanceComObj>();
    testsupport::ScopedLogCapture capture;
    EXPECT_NO_THROW(notifier.NotifyAndWait(instance.Get(), {agent}));
    EXPECT_TRUE(agent->refused);
    EXPECT_TRUE(capture->Contains("NotifySessions already in progress"));
    // The first pass ended normally: its agent's report was counted, no wait.
    EXPECT_EQ(clock.WaitsStarted(), 0u);
    EXPECT_FALSE(capture->Contains("SetSessionStateChangeComplete called"));
    EXPECT_NO_THROW(notifier.NotifyAndWait(instance.Get(), {}));
}

} // namespace
