#include "kestrovaqx/statechange/StateChangeMgr.h"

#include <gtest/gtest.h>

#include "kestrovaqx/sessions/testsupport/FakeSessionAgent.h"
#include "platform/base/HangGuard.h"
#include "platform/session/Session.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "common/ScheduledTask.h"
#include "common/Scheduler.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/config/XmlConfigParseState.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/power/WindowsPowerTransitions.h"
#include "kestrovaqx/statechange/AdaptiveModeFlag.h"
#include "kestrovaqx/statechange/ProfileTasks.h"
#include "platform/power/PowerActions.h"
#include "platform/scm/Scm.h"
#include "platform/taskscheduler/TaskScheduler.h"

using namespace std::chrono_literals;

namespace {

// The running processes the protection's search sees.
class FakeEnumerator final : public IProtectedAppEnumerator {
public:
    void SetProcesses(std::vector<CProcessInfo> processes)
    {
        std::lock_guard lock(m_mutex);
        m_processes = std::move(processes);
    }
    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                          std::map<DWORD, std::u16string>* imageNames) override
    {
        searches.Increment();
        std::lock_guard lock(m_mutex);
        found.clear();
        for (const CProcessInfo& p : m_processes) {
            if (!matcher.IsMatchingProcess(p)) continue;
            found.insert(p.GetProcessId());
            if (imageNames) (*imageNames)[p.GetProcessId()] = p.GetProcessName();
        }
    }
    CProcessInfo GetProcessInfo(DWORD pid) const override
    {
        std::lock_guard lock(m_mutex);
        for (const CProcessInfo& p : m_processes) {
            if (p.GetProcessId() == pid) return p;
        }
        return CProcessInfo(false, u"", 0);
    }
    // Searches of the machine's windows and processes so far.
    plat::AwaitableCounter searches;

private:
    mutable std::mutex m_mutex;
    std::vector<CProcessInfo> m_processes;
};

class RecordingRecorder final : public IConfigExceptionRecorder {
public:
    struct Entry {
        std::int32_t code;
        std::u16string user;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    void SaveException(CExceptionRecord& record) override
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back({record.GetEventCause(), record.GetUser()});
    }
    std::vector<Entry> Entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    std::vector<std::int32_t> Codes() const
    {
        std::vector<std::int32_t> codes;
        for (const Entry& e : Entries()) codes.push_back(e.code);
        return codes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

class RecordingSleepTimer final : public ISleepTimerChangeListener {
public:
    void OnSleepTimerSettingsChange(const CSleepTimerSettings& settings) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(settings);
        }
        handedOn.Increment();
    }
    std::vector<CSleepTimerSettings> Seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    // Settings handed on so far, counted once each is in Seen().
    plat::AwaitableCounter handedOn;

private:
    mutable std::mutex m_mutex;
    std::vector<CSleepTimerSettings> m_seen;
};

// An agent's query: answers at once, or (blocking) only once the test releases
// it, and at once from then on.
class FakeQuery final : public CUnknownImpl<IStateChangeQuery> {
public:
    explicit FakeQuery(std::int32_t answer, bool blocking = false) : m_answer(answer), m_blocking(blocking) {}
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_last = query;
        }
        asked.Increment();
        if (m_blocking) m_released.wait();
        *answer = m_answer;
        return S_OK;
    }
    void Answer() { std::call_once(m_answered, [this] { m_release.set_value(); }); }
    std::optional<_STATE_CHANGE_QUERY> Last() const
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    plat::AwaitableCounter asked;

private:
    std::int32_t m_answer;
    bool m_blocking;
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    std::once_flag m_answered;
    mutable std::mutex m_mutex;
    std::optional<_STATE_CHANGE_QUERY> m_last;
};

constexpr std::int32_t kShutdownBit = CProtectedAppSettings::Shutdown;
constexpr std::int32_t kSleepBit = CProtectedAppSettings::Sleep;
constexpr std::int32_t kHibernateBit = CProtectedAppSettings::Hibernate;

CAppProtSettings Protecting(std::int32_t transitions, std::int32_t action = CProtectedAppSettings::StopTransition)
{
    static const char16_t* const names[] = {u"NoAction", u"StopTransition", u"RunScript", u"TerminateApplication"};
    CProtectedAppSettings app;
    app.SetProtectionAction(names[action]);
    app.SetProtectedTransitions(transitions);
    app.SetReportProtectionEvents(u"True");
    app.AddExecutableImage(u"EDITOR.EXE");
    CAppProtSettings settings;
    settings.SetEnabled(true);
    settings.AddApplication(std::move(app));
    return settings;
}

class StateChangeMgrTest : public ::testing::Test {
protected:
    StateChangeMgrTest()
    {
        plat::SetClock(&m_clock);
        // The profile's tasks become Task Scheduler work items that start the
        // trigger program of a folder only its owner writes.
        std::filesystem::create_directories(m_root.Join("install/bin"));
        ::chmod(m_root.Join("install/bin").c_str(), 0700);
        EXPECT_EQ(plat::scmtest::InstallService(u"Schedule", SERVICE_AUTO_START, SERVICE_RUNNING), ERROR_SUCCESS);
        m_scheduler.Init(FromUtf8(m_root.Join("install")));
        m_mgr.Init(&m_scheduler, &m_sleepTimer);
        EXPECT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    }
    ~StateChangeMgrTest() override
    {
        m_mgr.OnServiceStop(false);
        m_scheduler.Shutdown();
        plat::SetClock(nullptr);
    }

    // Applies the notices as the configuration manager's first load would.
    void Configure(bool wowProxy, bool alwaysOn, std::optional<CAppProtSettings> protection)
    {
        const std::uint64_t before = m_mgr.NoticesApplied().Value();
        std::uint64_t posted = 2;
        m_mgr.OnWOWSettingsChange(wowProxy);
        m_mgr.OnAlwaysOnSettingsChange(alwaysOn);
        if (protection) {
            m_mgr.OnAppProtSettingsChange(*protection);
            ++posted;
        }
        ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(before + posted, plat::testing::kHangGuard));
    }
    void RunEditor() { m_apps->SetProcesses({CProcessInfo(false, u"EDITOR.EXE", 4242)}); }

    static std::vector<std::string> Journal(bool withExecutionState = false)
    {
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
        std::vector<std::string> actions;
        for (const auto& e : entries) {
            if (withExecutionState || e.action != "ExecutionState") actions.push_back(e.action);
        }
        return actions;
    }
    static _STATE_CHANGE_QUERY Request(std::int32_t origin, std::int32_t target, bool force = false)
    {
        _STATE_CHANGE_QUERY query(origin);
        query.TargetState = target;
        query.Force = force ? 1 : 0;
        return query;
    }

    testsupport::ScopedTimeZone m_tz{"UTC0"};
    testsupport::ScopedStateRoot m_root;
    testsupport::ScopedLogCapture m_log;
    plat::ManualClock m_clock;
    CScheduler m_scheduler{m_clock};
    std::shared_ptr<FakeEnumerator> m_apps = std::make_shared<FakeEnumerator>();
    RecordingRecorder m_recorder;
    RecordingSleepTimer m_sleepTimer;
    CSessionProxy m_sessions{{&m_clock, std::chrono::minutes(10)}};
    CWindowsPowerTransitions m_transitions;
    CVistaPowerSchemeUtils m_schemes{&m_clock};
    CStateChangeMgr::WakeSettings m_wake;
    CStateChangeMgr m_mgr{{&m_sessions, m_apps, &m_transitions, &m_schemes, &m_recorder, &m_clock,
                           [] { return std::u16string(u"PC\\console"); }, [this] { return m_wake; }, 10min, {}}};
};

TEST_F(StateChangeMgrTest, DecisionTable)
{
    const struct {
        const char* name;
        std::int32_t origin;
        std::int32_t target;
        bool wowProxy;
        bool alwaysOn;
        bool force;
        std::optional<std::int32_t> protectedTransitions; // an application runs that protects these
        std::int32_t result;
        std::vector<std::string> journal;
        std::size_t reports; // running-application records (1100)
        const char* logged;
    } cases[] = {
        {"server shutdown as proxy", OriginServer, 3, true, false, false, std::nullopt, 0, {"PowerOff"}, 0, nullptr},
        {"server suspend as proxy", OriginServer, 1, true, false, false, std::nullopt, 2, {}, 0,
         "State change not allowed because client is a WOL proxy."},
        {"task as proxy", OriginProfileTask, 3, true, false, false, std::nullopt, 2, {}, 0, nullptr},
        {"idle timer, always on", OriginSleepTimer, 1, false, true, false, std::nullopt, 2, {}, 0,
         "Prevented state change from the sleep timer since \"AlwaysOn\" is set to true."},
        {"task, always on", OriginProfileTask, 1, false, true, false, std::nullopt, 0, {"Suspend"}, 0, nullptr},
        {"server suspend, sleep protected", OriginServer, 1, false, false, false, kSleepBit, 2, {}, 1,
         "State change not allowed because protected applications are running."},
        {"forced suspend, sleep protected", OriginServer, 1, false, false, true, kSleepBit, 0, {"Suspend"}, 0, nullptr},
        {"hibernate, only hibernate protected", OriginSleepTimer, 2, false, false, false, kHibernateBit, 2, {}, 1,
         nullptr},
        {"hibernate, only shutdown protected", OriginSleepTimer, 2, false, false, false, kShutdownBit, 0,
         {"Hibernate"}, 0, nullptr},
        {"task shutdown, shutdown protected", OriginProfileTask, 3, false, false, false, kShutdownBit, 2, {}, 1,
         nullptr},
        {"server shutdown, shutdown protected", OriginServer, 3, false, false, false, kShutdownBit, 0, {"PowerOff"}, 0,
         nullptr},
        {"idle suspend, nothing in the way", OriginSleepTimer, 1, false, false, false, std::nullopt, 0, {"Suspend"}, 0,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        m_log->Clear();
        const std::size_t recordsBefore = m_recorder.Entries().size();
        m_apps->SetProcesses({});
        ASSERT_NO_FATAL_FAILURE(Configure(c.wowProxy, c.alwaysOn,
                                          c.protectedTransitions ? Protecting(*c.protectedTransitions)
                                                                 : CAppProtSettings()));
        if (c.protectedTransitions) RunEditor();

        _STATE_CHANGE_QUERY query = Request(c.origin, c.target, c.force);
        EXPECT_EQ(m_mgr.InitiateStateChange(query, {}), c.result);
        EXPECT_EQ(Journal(), c.journal);
        const auto entries = m_recorder.Entries();
        EXPECT_EQ(std::count_if(entries.begin() + static_cast<std::ptrdiff_t>(recordsBefore), entries.end(),
                                [](const auto& e) { return e.code == ExcProtectedAppRunning; }),
                  static_cast<std::ptrdiff_t>(c.reports));
        if (c.logged) {
            EXPECT_TRUE(m_log->Contains(c.logged));
        }
    }
}

TEST_F(StateChangeMgrTest, AnswersGiveResultsAndRecordsWithTheAnsweringUser)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::int32_t, const char16_t*>> answers; // answer, user (null: not known)
        std::int32_t result;
        std::vector<RecordingRecorder::Entry> records;
        std::vector<std::string> journal;
    } cases[] = {
        {"no agent", {}, 0, {}, {"Suspend"}},
        {"all proceed", {{0, u"PC\\ann"}, {0, u"PC\\bob"}}, 0, {}, {"Suspend"}},
        {"largest delay", {{2, u"PC\\ann"}, {4, u"PC\\bob"}}, 1, {{ExcStateChangeDelayed, u"PC\\bob"}}, {}},
        {"a skip wins", {{4, u"PC\\ann"}, {-1, u"PC\\bob"}}, 2, {{ExcStateChangeSkipped, u"PC\\bob"}}, {}},
        {"unknown user", {{-1, nullptr}}, 2, {{ExcStateChangeSkipped, u"PC\\console"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        CSessionProxy proxy({&m_clock, 10min});
        CStateChangeMgr mgr({&proxy, m_apps, &m_transitions, &m_schemes, &m_recorder, &m_clock,
                             [] { return std::u16string(u"PC\\console"); }, [this] { return m_wake; }, 10min, {}});
        std::vector<CComPtr<FakeQuery>> agents;
        for (const auto& [answer, user] : c.answers) {
            agents.push_back(MakeComObject<FakeQuery>(answer));
            ASSERT_EQ(proxy.AddStateChangeNotifier(agents.back().Get(), user ? user : u""), S_OK);
        }
        const std::size_t before = m_recorder.Entries().size();
        _STATE_CHANGE_QUERY query = Request(OriginSleepTimer, 1);
        query.MaxDelayHours = 4; // a delay above what is offered would count as the offer
        EXPECT_EQ(mgr.InitiateStateChange(query, {}), c.result);
        const auto entries = m_recorder.Entries();
        EXPECT_EQ(std::vector(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()), c.records);
        EXPECT_EQ(Journal(), c.journal);
        mgr.OnServiceStop(false);
    }
}

TEST_F(StateChangeMgrTest, ServerOrdersCarryTheirFieldsToTheUsers)
{
    auto agent = MakeComObject<FakeQuery>(0);
    ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);

    m_mgr.OnServerShutdownCommand(u"Going down for maintenance", 1, 3, 1);
    auto asked = agent->Last();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Origin, OriginServer);
    EXPECT_EQ(asked->TargetState, 3);
    EXPECT_EQ(asked->Message, u"Going down for maintenance");
    EXPECT_EQ(asked->CountdownMinutes, 3);
    EXPECT_EQ(asked->Force, 1);
    EXPECT_EQ(asked->Reboot, 1);
    EXPECT_TRUE(m_log->Contains("Shutting down on command from server"));

    m_mgr.OnServerSuspendCommand(u"Night", 7);
    asked = agent->Last();
    EXPECT_EQ(asked->TargetState, 1);
    EXPECT_EQ(asked->CountdownMinutes, 7);
    EXPECT_EQ(asked->Force, 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"Reboot", "Suspend"}));
}

// The force and reboot fields of a server's order are told apart: a forced
// power-off must not become a reboot, nor a gentle reboot a forced one.
TEST_F(StateChangeMgrTest, ServerShutdownOrdersKeepForceAndRebootApart)
{
    struct Case {
        std::int32_t force;
        std::int32_t reboot;
        const char* action;
    };
    const Case cases[] = {{1, 0, "PowerOff"}, {0, 1, "Reboot"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        auto agent = MakeComObject<FakeQuery>(0);
        ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);
        m_mgr.OnServerShutdownCommand(u"Order", c.force, 2, c.reboot);
        auto asked = agent->Last();
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->Force, c.force);
        EXPECT_EQ(asked->Reboot, c.reboot);
        EXPECT_EQ(Journal(), std::vector<std::string>{c.action});
        m_sessions.RemoveStateChangeNotifier(agent.Get());
    }
}

// A countdown holds the manager's lock for minutes: a settings notice made
// meanwhile returns at once and takes effect when the change has ended.
TEST_F(StateChangeMgrTest, AProfileNoticeDuringABlockedCountdownReturnsAtOnce)
{
    auto agent = MakeComObject<FakeQuery>(0, true);
    ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);
    std::thread requester([&] {
        _STATE_CHANGE_QUERY query = Request(OriginSleepTimer, 1);
        EXPECT_EQ(m_mgr.InitiateStateChange(query, {}), 0);
    });
    ASSERT_TRUE(agent->asked.AwaitAtLeast(1, plat::testing::kHangGuard));

    const std::uint64_t applied = m_mgr.NoticesApplied().Value();
    CProfileSettings profile(7);
    profile.SetEnabled(true);
    m_mgr.OnProfileSettingsChange(profile);
    m_mgr.OnAlwaysOnSettingsChange(true);
    EXPECT_EQ(m_mgr.NoticesApplied().Value(), applied);
    EXPECT_TRUE(m_sleepTimer.Seen().empty());

    agent->Answer();
    requester.join();
    ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(applied + 2, plat::testing::kHangGuard));
    ASSERT_EQ(m_sleepTimer.Seen().size(), 1u);
    EXPECT_EQ(m_sleepTimer.Seen()[0], CSleepTimerSettings{});
    EXPECT_TRUE(m_mgr.IsPreventingSleep());
    EXPECT_EQ(Journal(), std::vector<std::string>{"Suspend"});
}

// The users' wait ends at its deadline, at the requester's stop and at the
// service's stop: the change is not made and nothing is recorded.
TEST_F(StateChangeMgrTest, TheUsersWaitEndsAsNotMade)
{
    enum class End { Deadline, RequesterStops, ServiceStops };
    for (End end : {End::Deadline, End::RequesterStops, End::ServiceStops}) {
        SCOPED_TRACE(static_cast<int>(end));
        // A clock of its own, so only the users' wait and the proxy's round of
        // calls to the agents wait on it.
        plat::ManualClock clock;
        CSessionProxy proxy({&clock, 10min});
        CStateChangeMgr mgr({&proxy, m_apps, &m_transitions, &m_schemes, &m_recorder, &clock,
                             [] { return std::u16string(u"PC\\console"); }, [this] { return m_wake; }, 10min, {}});
        auto agent = MakeComObject<FakeQuery>(0, true);
        ASSERT_EQ(proxy.AddStateChangeNotifier(agent.Get()), S_OK);
        std::stop_source requesterStop;
        std::atomic<std::int32_t> result{-1};
        std::thread requester([&] {
            _STATE_CHANGE_QUERY query = Request(OriginServer, 1);
            query.CountdownMinutes = 5;
            result = mgr.InitiateStateChange(query, requesterStop.get_token());
        });
        ASSERT_TRUE(agent->asked.AwaitAtLeast(1, plat::testing::kHangGuard));
        // Both waits have begun, each with its deadline taken from the clock:
        // the proxy's round may begin first, and a clock moved before the
        // users' wait took its deadline would never reach it.
        ASSERT_TRUE(clock.AwaitWaitsStarted(2));
        std::thread stopper;
        switch (end) {
        case End::Deadline:
            clock.AdvanceSeconds(5 * 60 + CStateChangeMgr::kQueryMargin.count() - 1);
            EXPECT_EQ(result.load(), -1);
            clock.AdvanceSeconds(1);
            break;
        case End::RequesterStops: requesterStop.request_stop(); break;
        // The stop ends the wait, then joins the query thread the agent holds.
        case End::ServiceStops: stopper = std::thread([&] { mgr.OnServiceStop(false); }); break;
        }
        requester.join();
        EXPECT_EQ(result.load(), 2);
        agent->Answer();
        if (stopper.joinable()) stopper.join();
        mgr.OnServiceStop(false);
        EXPECT_TRUE(Journal().empty());
        EXPECT_TRUE(m_recorder.Entries().empty());
    }
    EXPECT_TRUE(m_log->Contains("within 420 seconds"));
}

TEST_F(StateChangeMgrTest, SleepTimerSettingsFollowProfileAndProtection)
{
    CSleepTimerSettings disabled;
    disabled.Enabled = 0;
    CSleepTimerSettings scriptsFirst;
    scriptsFirst.IdleThreshold = 0;
    const struct {
        const char* name;
        bool enforced;
        bool scriptProtectedRunning;
        CSleepTimerSettings expected;
    } cases[] = {
        {"not enforced", false, false, disabled},
        {"enforced", true, false, CSleepTimerSettings{}},
        {"not enforced, save scripts running", false, true, scriptsFirst},
        {"enforced, save scripts running", true, true, scriptsFirst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_apps->SetProcesses({});
        ASSERT_NO_FATAL_FAILURE(Configure(false, false, Protecting(kSleepBit, CProtectedAppSettings::RunScript)));
        if (c.scriptProtectedRunning) RunEditor();
        CProfileSettings profile(3);
        profile.SetEnabled(c.enforced);
        const std::uint64_t before = m_mgr.NoticesApplied().Value();
        m_mgr.OnProfileSettingsChange(profile);
        ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(before + 1, plat::testing::kHangGuard));
        EXPECT_EQ(m_sleepTimer.Seen().back(), c.expected);
    }
}

TEST_F(StateChangeMgrTest, KeepAwakeIsHeldByOneOwnerAndWithdrawn)
{
    ASSERT_NO_FATAL_FAILURE(Configure(false, true, std::nullopt));
    EXPECT_TRUE(m_mgr.IsPreventingSleep());
    ASSERT_NO_FATAL_FAILURE(Configure(true, true, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(Configure(false, false, Protecting(kSleepBit)));
    EXPECT_FALSE(m_mgr.IsPreventingSleep());
    // Protection configured but nothing running: sleep stays allowed.
    std::vector<plat::PowerJournalEntry> entries;
    ASSERT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
    std::vector<std::string> details;
    for (const auto& e : entries) details.push_back(e.detail);
    EXPECT_EQ(details, (std::vector<std::string>{"0x80000001", "0x80000000"}));

    RunEditor();
    const std::uint64_t before = m_mgr.NoticesApplied().Value();
    m_mgr.OnProtectedStatusChange();
    ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(before + 1, plat::testing::kHangGuard));
    EXPECT_TRUE(m_mgr.IsPreventingSleep());
    m_mgr.OnServiceStop(false);
    EXPECT_FALSE(m_mgr.IsPreventingSleep());
}

TEST_F(StateChangeMgrTest, WakeKeepsThePCAwakeOnlyWhenConfigured)
{
    m_mgr.OnWake();
    EXPECT_TRUE(m_log->Contains("Not preventing narcolepsy since this is not specified in the registry."));
    m_wake = {true, 45};
    m_mgr.OnWake();
    EXPECT_TRUE(m_log->Contains("Successfully created the thread for preventing narcolepsy."));
}

TEST_F(StateChangeMgrTest, InitRefusesANullScheduler)
{
    EXPECT_ANY_THROW(m_mgr.Init(nullptr, &m_sleepTimer));
}


// Profile enforcement over the power-scheme stand-in.
constexpr char16_t kDaySchemeGuid[] = u"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr char16_t kBalanced[] = u"381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr char16_t kPowerSaver[] = u"a1841308-3541-4fab-bc81-f71556f20b4a";

// An enforced profile whose one scheme ("Day", standby after `standbyMinutes`)
// is current all week; `extraScheme` adds a second scheme with that GUID.
CProfileSettings Profile(std::int32_t id, bool enforce, bool allowCustom = false, int standbyMinutes = 1,
                         std::u16string extraScheme = {})
{
    std::u16string days;
    for (const char16_t* d : {u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday", u"Sunday"})
        days += std::u16string(u"<DayOfWeek>") + d + u"</DayOfWeek>";
    const std::u16string standby = std::u16string(1, static_cast<char16_t>(u'0' + standbyMinutes));
    std::u16string doc = u"<ClientConfiguration><Brindle><ID>" + std::u16string(1, static_cast<char16_t>(u'0' + id)) +
                         u"</ID><Enforce>" + (enforce ? u"true" : u"false") + u"</Enforce><AllowCustomScheme>" +
                         (allowCustom ? u"true" : u"false") +
                         u"</AllowCustomScheme><Schemes><Scheme Name=\"Day\"><Guid>" + kDaySchemeGuid +
                         u"</Guid><PluggedIn><StandbyAfter>" + standby + u"</StandbyAfter></PluggedIn></Scheme>";
    if (!extraScheme.empty()) doc += u"<Scheme Name=\"Other\"><Guid>" + extraScheme + u"</Guid></Scheme>";
    doc += u"</Schemes><ScheduleTasks><ScheduleTask><When><TimeOfDay>00:00:00</TimeOfDay><DaysOfWeek>" + days +
           u"</DaysOfWeek></When><Action><SetScheme><SchemeName>Day</SchemeName>"
           u"<UseCustomSchemeIfAllowed>true</UseCustomSchemeIfAllowed></SetScheme></Action></ScheduleTask>"
           u"</ScheduleTasks></Brindle></ClientConfiguration>";
    CClientConfig config;
    CXmlConfigParseState state(config);
    state.Parse(std::u16string_view(doc));
    return *config.Profile;
}

class SchemeEnforcementTest : public StateChangeMgrTest {
protected:
    void Apply(const CProfileSettings& profile)
    {
        const std::uint64_t before = m_mgr.NoticesApplied().Value();
        m_mgr.OnProfileSettingsChange(profile);
        ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(before + 1, plat::testing::kHangGuard));
    }
    void Notice(const CPowerScheme& previous, const CPowerScheme& current)
    {
        const std::uint64_t before = m_mgr.NoticesApplied().Value();
        m_mgr.OnPowerSettingsChanged(previous, current, false);
        ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(before + 1, plat::testing::kHangGuard));
    }
    std::vector<std::int32_t> NewCodes(std::size_t& seen)
    {
        const auto codes = m_recorder.Codes();
        std::vector<std::int32_t> fresh(codes.begin() + static_cast<std::ptrdiff_t>(seen), codes.end());
        seen = codes.size();
        return fresh;
    }
    CPowerScheme Active() { return m_schemes.GetPowerScheme(m_schemes.GetActivePowerSchemeID()); }
};

TEST_F(SchemeEnforcementTest, SchemeStatesRecordWhatChangedTheScheme)
{
    std::size_t seen = 0;
    CPowerScheme balanced = Active();
    CPowerScheme changed = balanced;
    changed.ACValues().StandbyAfter = 600;

    // A change before anything is enforced is the user's: code 25.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(1, false)));
    EXPECT_EQ(NewCodes(seen), std::vector<std::int32_t>{ExcOriginalPowerScheme});
    ASSERT_NO_FATAL_FAILURE(Notice(balanced, changed));
    EXPECT_EQ(NewCodes(seen), std::vector<std::int32_t>{ExcPowerSettingsChanged});

    // Enforcing: the profile's scheme is active and the stored one remembered.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(2, true)));
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kDaySchemeGuid);
    EXPECT_EQ(ReadPreKestrovaSchemeId(), kBalanced);
    EXPECT_EQ(m_mgr.GetSchemeState(), CStateChangeMgr::SchemeEnforcing);
    const CPowerScheme enforced = Active();
    ASSERT_NO_FATAL_FAILURE(Notice(balanced, enforced));
    EXPECT_TRUE(NewCodes(seen).empty());
    CPowerScheme edited = enforced;
    edited.ACValues().StandbyAfter = 900;
    ASSERT_NO_FATAL_FAILURE(Notice(enforced, edited));
    EXPECT_EQ(NewCodes(seen), std::vector<std::int32_t>{ExcEnforcedSettingsChanged});

    // Withdrawn: the stored scheme is back, and its own notice is absorbed once.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(2, false)));
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kBalanced);
    EXPECT_FALSE(m_schemes.DoesSchemeExist(kDaySchemeGuid));
    EXPECT_EQ(m_mgr.GetSchemeState(), CStateChangeMgr::SchemeRestoring);
    ASSERT_NO_FATAL_FAILURE(Notice(enforced, balanced));
    EXPECT_TRUE(NewCodes(seen).empty());
    ASSERT_NO_FATAL_FAILURE(Notice(balanced, changed));
    EXPECT_EQ(NewCodes(seen), std::vector<std::int32_t>{ExcPowerSettingsChanged});
    // The monitor has one set of settings for a profile not enforced.
    CSleepTimerSettings disabled;
    disabled.Enabled = 0;
    EXPECT_EQ(m_sleepTimer.Seen().back(), disabled);
}

// A burst of log-ons (a terminal server's sessions starting together) makes the
// scheme active once, with one search for protected applications, not one per
// session.
TEST_F(SchemeEnforcementTest, LogOnNoticesQueuedTogetherActivateTheSchemeOnceWithOneSearch)
{
    // The sleep-timer settings look for applications whose scripts run first.
    ASSERT_NO_FATAL_FAILURE(Configure(false, false, Protecting(kSleepBit, CProtectedAppSettings::RunScript)));
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(2, true)));
    // A countdown holds the manager: the notices queue up behind it.
    auto agent = MakeComObject<FakeQuery>(-1, true);
    ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);
    std::thread requester([&] {
        _STATE_CHANGE_QUERY query = Request(OriginServer, 1);
        EXPECT_EQ(m_mgr.InitiateStateChange(query, {}), 2);
    });
    ASSERT_TRUE(agent->asked.AwaitAtLeast(1, plat::testing::kHangGuard));
    const std::uint64_t searches = m_apps->searches.Value();
    const std::size_t handedOn = m_sleepTimer.Seen().size();
    const std::uint64_t before = m_mgr.NoticesApplied().Value();
    std::uint64_t applied = before;
    for (int i = 0; i < 200; ++i) m_mgr.OnUserLogin();
    // Behind them, a notice that searches nothing and shows when it is applied.
    ASSERT_FALSE(m_mgr.IsPreventingSleep());
    m_mgr.OnWOWSettingsChange(true);
    agent->Answer();
    requester.join();
    while (!m_mgr.IsPreventingSleep())
        ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(++applied, plat::testing::kHangGuard));
    EXPECT_EQ(m_apps->searches.Value() - searches, 1u);
    EXPECT_EQ(m_sleepTimer.Seen().size() - handedOn, 1u);
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kDaySchemeGuid);
    // Nor did the queue grow with them: the notice the worker had taken when
    // the countdown held it, one activation, and the last notice.
    EXPECT_LE(m_mgr.NoticesApplied().Value() - before, 3u);

    // One that comes after them, when they are done, activates again. Its own
    // hand-on is what shows it ran: the count of applied notices may still lag
    // behind the last notice above, whose effect was seen before it was counted.
    m_mgr.OnNoUsersLoggedIn();
    ASSERT_TRUE(m_sleepTimer.handedOn.AwaitAtLeast(handedOn + 2, plat::testing::kHangGuard));
    EXPECT_EQ(m_apps->searches.Value() - searches, 2u);
    EXPECT_EQ(m_sleepTimer.Seen().size() - handedOn, 2u);
}

// A notice queued between two log-ons breaks their run: the activation that
// stands for them runs after it, with what it changed. Here that is the
// protection of running applications, which the activation's sleep-timer
// settings depend on and which the notice itself hands on to nobody.
struct BetweenLogOns {
    const char* name;
    bool protectedBefore;
    bool protectedBetween;
    bool noUsersLast; // the run ends with "no users left" rather than a log-on
};
void PrintTo(const BetweenLogOns& c, std::ostream* os) { *os << c.name; }

class NoticeBetweenLogOnsTest : public SchemeEnforcementTest, public ::testing::WithParamInterface<BetweenLogOns> {
};

TEST_P(NoticeBetweenLogOnsTest, IsAppliedBeforeTheirActivation)
{
    const BetweenLogOns& c = GetParam();
    const CAppProtSettings protecting = Protecting(kSleepBit, CProtectedAppSettings::RunScript);
    ASSERT_NO_FATAL_FAILURE(Configure(false, false, c.protectedBefore ? protecting : CAppProtSettings()));
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(2, true)));
    // A countdown holds the manager: the notices queue up behind it.
    auto agent = MakeComObject<FakeQuery>(-1, true);
    ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);
    std::thread requester([&] {
        _STATE_CHANGE_QUERY query = Request(OriginServer, 1);
        EXPECT_EQ(m_mgr.InitiateStateChange(query, {}), 2);
    });
    ASSERT_TRUE(agent->asked.AwaitAtLeast(1, plat::testing::kHangGuard));
    // The protected application runs from here on: whether it holds off the
    // system's sleep depends only on the protection in force.
    RunEditor();
    const std::uint64_t handedOn = m_sleepTimer.handedOn.Value();
    m_mgr.OnUserLogin();
    m_mgr.OnAppProtSettingsChange(c.protectedBetween ? protecting : CAppProtSettings());
    if (c.noUsersLast)
        m_mgr.OnNoUsersLoggedIn();
    else
        m_mgr.OnUserLogin();
    agent->Answer();
    requester.join();
    // The first settings handed on after the countdown are the run's activation
    // (the protection's own notice of the editor, when it comes, is queued
    // behind it). They follow the protection the notice between them set: held
    // off (no idle threshold of its own) only while protected.
    ASSERT_TRUE(m_sleepTimer.handedOn.AwaitAtLeast(handedOn + 1, plat::testing::kHangGuard));
    const CSleepTimerSettings activated = m_sleepTimer.Seen().at(handedOn);
    EXPECT_EQ(activated.IdleThreshold == 0, c.protectedBetween);
    EXPECT_EQ(activated, m_mgr.ComputeSleepTimerSettings());
}

INSTANTIATE_TEST_SUITE_P(
    SchemeEnforcement, NoticeBetweenLogOnsTest,
    ::testing::Values(BetweenLogOns{"ProtectionSetBetweenTwoLogOns", false, true, false},
                      BetweenLogOns{"ProtectionLiftedBeforeNoUsersLeft", true, false, true}),
    [](const ::testing::TestParamInfo<BetweenLogOns>& param) { return std::string(param.param.name); });

TEST_F(SchemeEnforcementTest, TheUsersOverrideFollowsTheProfileId)
{
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(3, true, true)));
    const CPowerScheme enforced = Active();
    CPowerScheme edited = enforced;
    edited.ACValues().StandbyAfter = 900;
    // A change by the user to an enforced scheme that allows it sets the override.
    ASSERT_NO_FATAL_FAILURE(Notice(enforced, edited));
    EXPECT_TRUE(m_mgr.GetOverrideBrindle());
    EXPECT_TRUE(m_mgr.IsOverrideCurrentScheme());

    // The same profile again keeps it: the user's stored scheme is made active.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(3, true, true)));
    EXPECT_TRUE(m_mgr.GetOverrideBrindle());
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kBalanced);
    EXPECT_TRUE(m_log->Contains("The user has chosen to override Brindle schemes"));

    // A new profile clears it and enforces its scheme.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(4, true, true)));
    EXPECT_FALSE(m_mgr.GetOverrideBrindle());
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kDaySchemeGuid);
}

TEST_F(SchemeEnforcementTest, BadSchemeGuidsAreRefused)
{
    // A system scheme is never changed; the profile's own scheme still is.
    const CPowerScheme saverBefore = m_schemes.GetPowerScheme(kPowerSaver);
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(5, true, false, 1, kPowerSaver)));
    EXPECT_TRUE(m_schemes.GetPowerScheme(kPowerSaver).IsEqual(saverBefore));
    EXPECT_FALSE(m_schemes.GetKestrovaManagesScheme(kPowerSaver));
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kDaySchemeGuid);
    EXPECT_TRUE(m_log->Contains("names a scheme of the system"));

    // A scheme without a GUID stops the enforcement, logged by the worker.
    CProfileSettings zero = Profile(6, true);
    std::vector<CQuorlanPowerScheme> schemes = zero.GetSchemes();
    schemes[0].Guid = CSchemeGuid();
    zero.SetSchemes(std::move(schemes));
    ASSERT_NO_FATAL_FAILURE(Apply(zero));
    EXPECT_TRUE(m_log->Contains("Scheme does not have a GUID"));
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kBalanced);
}

// A countdown holds the manager's lock until the users answer. Meanwhile the
// readers answer at once from their copy, the notices of a login and of no user
// left are queued, and a second request waits until the first has ended, then is
// decided and asked as usual.
TEST_F(SchemeEnforcementTest, DuringACountdownReadersAnswerAndASecondRequestWaitsItsTurn)
{
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(3, true, true)));
    WriteOverrideBrindleFlag(true);
    auto agent = MakeComObject<FakeQuery>(0, true);
    ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);
    std::thread first([&] {
        _STATE_CHANGE_QUERY query = Request(OriginSleepTimer, 1);
        EXPECT_EQ(m_mgr.InitiateStateChange(query, {}), 0);
    });
    ASSERT_TRUE(agent->asked.AwaitAtLeast(1, plat::testing::kHangGuard));

    // Each runs on a thread of its own: one that waits for the users would hang
    // the test, so the answer is given after a deadline that only guards that.
    const auto atOnce = [&](const char* what, auto call) {
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(plat::testing::kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << what << " waited for the users' answer";
            agent->Answer();
        }
        return result.get();
    };
    const std::uint64_t applied = m_mgr.NoticesApplied().Value();
    EXPECT_TRUE(atOnce("IsOverrideBrindleAllowed", [&] { return m_mgr.IsOverrideBrindleAllowed(); }));
    EXPECT_TRUE(atOnce("IsOverrideCurrentScheme", [&] { return m_mgr.IsOverrideCurrentScheme(); }));
    EXPECT_TRUE(atOnce("GetOverrideBrindle", [&] { return m_mgr.GetOverrideBrindle(); }));
    atOnce("OnUserLogin", [&] { m_mgr.OnUserLogin(); });
    atOnce("OnNoUsersLoggedIn", [&] { m_mgr.OnNoUsersLoggedIn(); });
    EXPECT_EQ(m_mgr.NoticesApplied().Value(), applied);

    std::thread second([&] {
        _STATE_CHANGE_QUERY query = Request(OriginServer, 2);
        EXPECT_EQ(m_mgr.InitiateStateChange(query, {}), 0);
    });
    ASSERT_TRUE(m_mgr.RequestsKeptWaiting().AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_EQ(agent->asked.Value(), 1u);
    EXPECT_TRUE(Journal().empty());

    agent->Answer();
    first.join();
    second.join();
    EXPECT_EQ(agent->asked.Value(), 2u);
    EXPECT_EQ(agent->Last()->TargetState, 2);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"Suspend", "Hibernate"}));
    EXPECT_TRUE(m_log->Contains("A change to SUSPEND is in progress; the change to HIBERNATE waits until it has ended."));
    // The two log-on notices may have become one activation, so their count
    // says nothing: a notice queued behind them shows when they are done.
    ASSERT_FALSE(m_mgr.IsPreventingSleep());
    m_mgr.OnWOWSettingsChange(true);
    std::uint64_t awaited = applied;
    while (!m_mgr.IsPreventingSleep())
        ASSERT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(++awaited, plat::testing::kHangGuard));
    // At least one activation and that notice, counted once each has run (its
    // effect shows a moment before its count does).
    EXPECT_TRUE(m_mgr.NoticesApplied().AwaitAtLeast(applied + 2, plat::testing::kHangGuard));
}

// The service's stop puts the stored scheme back unless the machine shuts down.
TEST_F(SchemeEnforcementTest, TheStopRestoresUnlessTheMachineShutsDown)
{
    for (const bool machineShutdown : {false, true}) {
        SCOPED_TRACE(machineShutdown);
        CStateChangeMgr mgr({&m_sessions, m_apps, &m_transitions, &m_schemes, &m_recorder, &m_clock,
                             [] { return std::u16string(u"PC\\console"); }, [this] { return m_wake; }, 10min, {}});
        mgr.Init(&m_scheduler, &m_sleepTimer);
        const std::uint64_t before = mgr.NoticesApplied().Value();
        mgr.OnProfileSettingsChange(Profile(7, true));
        ASSERT_TRUE(mgr.NoticesApplied().AwaitAtLeast(before + 1, plat::testing::kHangGuard));
        ASSERT_EQ(m_schemes.GetActivePowerSchemeID(), kDaySchemeGuid);
        mgr.OnServiceStop(machineShutdown);
        EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), machineShutdown ? kDaySchemeGuid : kBalanced);
        m_schemes.SetActivePowerScheme(kBalanced);
        m_schemes.DeleteManagedPowerSchemes();
    }
}


TEST(ProfileTaskTexts, DaysOfWeekText)
{
    using T = ProfileTaskSettings;
    const struct {
        std::uint8_t days;
        const char16_t* text;
    } cases[] = {
        {0x7f, u"Daily"},
        {T::Monday | T::Tuesday | T::Wednesday | T::Thursday | T::Friday, u"M-F"},
        {T::Monday | T::Tuesday | T::Wednesday | T::Thursday | T::Friday | T::Sunday, u"M-F"},
        {T::Monday | T::Wednesday | T::Friday, u"MWF"},
        {T::Thursday | T::Saturday | T::Sunday, u"ThSSu"},
        {T::Tuesday, u"T"},
        {0, u""},
    };
    for (const auto& c : cases) EXPECT_EQ(DaysOfWeekText(c.days), c.text) << int(c.days);
}

TEST(ProfileTaskTexts, PowerStatesMapToTargets)
{
    const struct {
        std::int32_t powerState;
        std::optional<std::tuple<std::int32_t, bool, bool>> mapped; // target, reboot, adaptive
    } cases[] = {
        {ProfileTaskSettings::Shutdown, std::tuple{3, false, false}},
        {ProfileTaskSettings::Suspend, std::tuple{1, false, false}},
        {ProfileTaskSettings::Hibernate, std::tuple{2, false, false}},
        {ProfileTaskSettings::Reboot, std::tuple{3, true, false}},
        {ProfileTaskSettings::Adaptive, std::tuple{-1, false, true}},
        {5, std::nullopt},
        {-1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto mapped = MapProfilePowerState(c.powerState);
        ASSERT_EQ(mapped.has_value(), c.mapped.has_value()) << c.powerState;
        if (mapped) {
            EXPECT_EQ(std::tuple(mapped->target, mapped->reboot, mapped->adaptive), *c.mapped) << c.powerState;
        }
    }
}

ProfileTaskSettings PowerTask(std::int32_t state, std::uint8_t hour, std::uint8_t days = 0x7f)
{
    ProfileTaskSettings task;
    task.Kind = ProfileTaskSettings::SetPowerState;
    EXPECT_TRUE(TimeOfDayToFileTime(hour, 30, 0, task.TimeOfDay));
    task.DaysOfWeek = days;
    task.PowerState = state;
    task.Message = u"Night falls";
    task.MessageDisplayMinutes = 2;
    return task;
}

// The enforced profile of the scheme tests with power-state tasks added.
CProfileSettings TaskProfile(std::int32_t id, const std::vector<ProfileTaskSettings>& powerTasks)
{
    CProfileSettings profile = Profile(id, true);
    std::vector<ProfileTaskSettings> tasks = profile.GetTasks();
    tasks.insert(tasks.end(), powerTasks.begin(), powerTasks.end());
    profile.SetTasks(tasks);
    return profile;
}

class AdaptiveFlag final : public IAdaptiveModeFlag {
public:
    void Set() override { value = 1; }
    void Clear() override { value = 0; }
    std::atomic<int> value{-1};
};

class ProfileTasksTest : public SchemeEnforcementTest {
protected:
    ProfileTasksTest() { m_clock.SetNow(At(2026, 1, 5, 12, 0)); } // a Monday
    static FILETIME At(int year, int month, int day, int hour, int minute)
    {
        SYSTEMTIME t{};
        t.wYear = static_cast<WORD>(year);
        t.wMonth = static_cast<WORD>(month);
        t.wDay = static_cast<WORD>(day);
        t.wHour = static_cast<WORD>(hour);
        t.wMinute = static_cast<WORD>(minute);
        return plat::FileTimeFromLocalSystemTime(t);
    }
    std::vector<std::u16string> WorkItemNames()
    {
        CComPtr<ITaskScheduler> ts;
        EXPECT_EQ(plat::CreateTaskScheduler(ts, m_clock), S_OK);
        CComPtr<IEnumWorkItems> items;
        EXPECT_EQ(ts->Enum(items), S_OK);
        std::vector<std::u16string> names;
        items->Next(100, &names, nullptr);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ProfileTasksTest, TheProfilesTasksBecomeWorkItemsAndANewProfileReplacesThem)
{
    // One session with its agent, which hears whether to show the icon.
    auto source = std::make_shared<plat::wts::FakeSessionSource>();
    plat::wts::SessionRecord session;
    session.sessionId = 5;
    session.state = plat::wts::WTSActive;
    session.userName = u"alice";
    source->Set({session});
    plat::wts::SetSessionSource(source);
    struct Restore {
        ~Restore() { plat::wts::SetSessionSource(nullptr); }
    } restore;
    m_sessions.GetMap().UpdateSessionList();
    auto agent = MakeComObject<CFakeSessionAgent>();
    m_sessions.GetMap().SetKestrovaSessionData(5, u"", u"", agent.Get(), 42);

    ASSERT_NO_FATAL_FAILURE(Apply(TaskProfile(
        1, {PowerTask(ProfileTaskSettings::Reboot, 22, ProfileTaskSettings::Monday | ProfileTaskSettings::Friday),
            PowerTask(5, 23), PowerTask(ProfileTaskSettings::Adaptive, 21)})));
    const auto schemeIds = m_mgr.GetSchemeTaskIds();
    const auto stateIds = m_mgr.GetStateChangeTaskIds();
    ASSERT_EQ(schemeIds.size(), 1u);
    ASSERT_EQ(stateIds.size(), 2u); // the unknown state is skipped
    std::vector<std::u16string> expected = {u"Kestrova Scheme Task " + IntToString(schemeIds[0]) + u".job",
                                            u"Kestrova State Change Task " + IntToString(stateIds[0]) + u".job",
                                            u"Kestrova State Change Task " + IntToString(stateIds[1]) + u".job"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(WorkItemNames(), expected);
    EXPECT_TRUE(m_log->Contains("Setting task to change to state REBOOT at 22:30:00 (MF)"));
    EXPECT_TRUE(m_log->Contains("Processing task to change to state  at 23:30:00 (Daily)"));
    EXPECT_FALSE(m_log->Contains("Setting task to change to state  at"));
    const std::size_t shown = agent->Shows().size();
    ASSERT_GT(shown, 0u); // the profile's flag reached the agent
    EXPECT_EQ(agent->Shows().back(), 0);
    EXPECT_EQ(m_recorder.Codes(), std::vector<std::int32_t>{ExcOriginalPowerScheme});

    // A withdrawn profile leaves no task behind.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(2, false)));
    EXPECT_TRUE(m_mgr.GetSchemeTaskIds().empty());
    EXPECT_TRUE(m_mgr.GetStateChangeTaskIds().empty());
    ASSERT_TRUE(m_scheduler.AwaitIdle());
    EXPECT_TRUE(WorkItemNames().empty());
    EXPECT_GT(agent->Shows().size(), shown); // hidden again with the withdrawn profile
    EXPECT_EQ(agent->Shows().back(), 0);
    EXPECT_FALSE(m_sessions.GetShowTBNI());
}

TEST_F(ProfileTasksTest, ASchedulerFailureIsRecordedAndTheSchemesStillApply)
{
    // A trigger program folder others may write is refused by the scheduler.
    ::chmod(m_root.Join("install/bin").c_str(), 0777);
    ASSERT_NO_FATAL_FAILURE(Apply(TaskProfile(1, {PowerTask(ProfileTaskSettings::Shutdown, 22)})));
    const auto codes = m_recorder.Codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), ExcScheduleError), codes.end());
    EXPECT_TRUE(m_log->Contains("Could not schedule Brindle tasks or schemes, error="));
    EXPECT_EQ(m_schemes.GetActivePowerSchemeID(), kDaySchemeGuid);
    ::chmod(m_root.Join("install/bin").c_str(), 0700);
}

TEST_F(ProfileTasksTest, TheRequestOffersADelayOnlyWhenAllowed)
{
    for (const std::int32_t allowDelay : {0, 1}) {
        ProfileTaskSettings task = PowerTask(ProfileTaskSettings::Shutdown, 22);
        task.AllowUserDelay = allowDelay;
        task.MaxDelayHours = 4;
        task.AllowUserSkip = 1;
        task.CloseAllApps = 1;
        const _STATE_CHANGE_QUERY query = CStateChangeTask(m_mgr, 3, false, task).Request();
        EXPECT_EQ(query.MaxDelayHours, allowDelay != 0 ? 4 : 0);
        EXPECT_EQ(query.Origin, OriginProfileTask);
        EXPECT_EQ(query.TargetState, 3);
        EXPECT_EQ(query.Force, 1);
        EXPECT_EQ(query.SkipAllowed, 1);
        EXPECT_EQ(query.CountdownMinutes, 2);
        EXPECT_EQ(query.Message, u"Night falls");
    }
}

TEST_F(ProfileTasksTest, PromptAnswersRunPostponeOrSkipWithTheirRecords)
{
    const struct {
        const char* name;
        std::optional<std::int32_t> agentAnswer; // none: the request is refused (wake-on-LAN proxy)
        TaskPromptResult result;
        std::vector<RecordingRecorder::Entry> records;
    } cases[] = {
        {"proceed", 0, {0, 0}, {}},
        {"delay", 3, {1, 3}, {{ExcStateChangeDelayed, u"PC\\ann"}}},
        {"skip", -1, {2, 0}, {{ExcStateChangeSkipped, u"PC\\ann"}}},
        {"refused", std::nullopt, {2, 0}, {}},
    };
    ProfileTaskSettings settings = PowerTask(ProfileTaskSettings::Suspend, 22);
    settings.AllowUserDelay = 1;
    settings.MaxDelayHours = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSessionProxy proxy({&m_clock, 10min});
        CStateChangeMgr mgr({&proxy, m_apps, &m_transitions, &m_schemes, &m_recorder, &m_clock,
                             [] { return std::u16string(u"PC\\console"); }, [this] { return m_wake; }, 10min, {}});
        CComPtr<FakeQuery> agent = MakeComObject<FakeQuery>(c.agentAnswer.value_or(0));
        ASSERT_EQ(proxy.AddStateChangeNotifier(agent.Get(), u"PC\\ann"), S_OK);
        if (!c.agentAnswer) {
            const std::uint64_t before = mgr.NoticesApplied().Value();
            mgr.OnWOWSettingsChange(true);
            ASSERT_TRUE(mgr.NoticesApplied().AwaitAtLeast(before + 1, plat::testing::kHangGuard));
        }
        const std::size_t before = m_recorder.Entries().size();
        CStateChangeTask own(mgr, 1, false, settings);
        TaskPromptResult result;
        result.hours = 9;
        own.Prompt(result);
        EXPECT_EQ(std::pair(result.action, result.hours), std::pair(c.result.action, c.result.hours));
        EXPECT_EQ(agent->asked.Value(), c.agentAnswer ? 1u : 0u);
        const auto entries = m_recorder.Entries();
        EXPECT_EQ(std::vector(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()), c.records);
        mgr.OnServiceStop(false);
    }
    EXPECT_TRUE(Journal().empty()); // Prompt only asks
}

TEST_F(ProfileTasksTest, TheAdaptiveTaskHonoursTheOverrideAndTheSetting)
{
    AdaptiveFlag flag;
    SetAdaptiveModeFlag(&flag);
    for (const bool adaptiveEnabled : {false, true}) {
        SCOPED_TRACE(adaptiveEnabled);
        CStateChangeMgr mgr({&m_sessions, m_apps, &m_transitions, &m_schemes, &m_recorder, &m_clock,
                             [] { return std::u16string(u"PC\\console"); }, [this] { return m_wake; }, 10min,
                             [adaptiveEnabled] { return adaptiveEnabled; }});
        flag.value = -1;
        CAdaptiveStateChangeTask task(mgr);
        TaskPromptResult result{1, 5};
        task.Prompt(result);
        EXPECT_EQ(std::pair(result.action, result.hours), std::pair(0, 5));
        task.DoIt();
        EXPECT_EQ(flag.value, adaptiveEnabled ? 1 : -1);
    }

    // Under the user's override only the log changes.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(3, true, true)));
    m_mgr.SetOverrideBrindle(true);
    ASSERT_TRUE(m_mgr.IsOverrideCurrentScheme());
    flag.value = -1;
    const std::size_t records = m_recorder.Entries().size();
    CAdaptiveStateChangeTask(m_mgr).DoIt();
    EXPECT_EQ(flag.value, -1);
    EXPECT_EQ(m_recorder.Entries().size(), records);
    EXPECT_TRUE(m_log->Contains("Not changing to adaptive mode since the user has choosen to override Brindle changes."));
    SetAdaptiveModeFlag(nullptr);
}

// A new profile while a task's Prompt waits for the users drops the task
// object; the run keeps its own and is not acted on.
TEST_F(ProfileTasksTest, AProfileArrivingDuringABlockedPromptIsSafe)
{
    auto agent = MakeComObject<FakeQuery>(0, true);
    ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);
    ASSERT_NO_FATAL_FAILURE(Apply(TaskProfile(1, {PowerTask(ProfileTaskSettings::Shutdown, 12)})));
    const auto ids = m_mgr.GetStateChangeTaskIds();
    ASSERT_EQ(ids.size(), 1u);
    m_clock.SetNow(At(2026, 1, 5, 12, 30));
    auto task = std::dynamic_pointer_cast<CScheduledTask>(m_scheduler.GetTask(ids[0]));
    ASSERT_TRUE(task);
    task->Execute();
    task.reset();
    ASSERT_TRUE(agent->asked.AwaitAtLeast(1, plat::testing::kHangGuard));

    // The worker is not held by the Prompt: the new profile applies at once.
    ASSERT_NO_FATAL_FAILURE(Apply(Profile(2, true)));
    EXPECT_TRUE(m_mgr.GetStateChangeTaskIds().empty());

    agent->Answer();
    ASSERT_TRUE(m_scheduler.GetWorkItemRuns().WaitForAll(plat::sync::INFINITE));
    EXPECT_TRUE(m_log->Contains("was removed while it ran; its answer is not acted on."));
    EXPECT_TRUE(Journal().empty());
}

// A task run carries the change out with the task's reboot and force flags.
TEST_F(ProfileTasksTest, DoItChangesTheStateWithoutAskingAgain)
{
    auto agent = MakeComObject<FakeQuery>(0);
    ASSERT_EQ(m_sessions.AddStateChangeNotifier(agent.Get()), S_OK);
    AdaptiveFlag flag;
    flag.value = 1;
    SetAdaptiveModeFlag(&flag);
    CStateChangeTask(m_mgr, 3, true, PowerTask(ProfileTaskSettings::Reboot, 22)).DoIt();
    SetAdaptiveModeFlag(nullptr);
    EXPECT_EQ(flag.value, 0);
    EXPECT_EQ(agent->asked.Value(), 0u);
    EXPECT_EQ(Journal(), std::vector<std::string>{"Reboot"});
}

} // namespace
