#include "kestrovaqx/monitoring/Monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/SQLiteDB.h"
#include "kestrovaqx/Store/SQLiteRecordSet.h"
#include "platform/base/HangGuard.h"
#include "platform/perf/Pdh.h"
#include "platform/power/PowerBroadcast.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedLogCapture;
using EventPair = std::pair<std::int32_t, std::int32_t>;

constexpr std::int64_t kStart = 1767225600; // 2026-01-01 00:00:00 UTC
constexpr auto kBound = plat::testing::kHangGuard; // a guard against a hang, never a wait in a passing test

// Ticks only when the test says so, and tells the test when the timer thread has
// handled a tick (it is back waiting for the next).
class StepTicker final : public IMonitorTicker {
public:
    bool WaitForTick(std::stop_token stop) override
    {
        std::stop_callback wake(stop, [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiting = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_pending > 0 || stop.stop_requested(); });
        m_waiting = false;
        if (stop.stop_requested()) return false;
        --m_pending;
        ++m_consumed;
        return true;
    }
    // Releases the ticks one by one, each handled before the next; false when the
    // thread did not come back in time.
    bool Tick(int count = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (int i = 0; i < count; ++i) {
            if (!m_cv.wait_for(lock, kBound, [&] { return m_waiting && m_pending == 0; })) return false;
            const long consumed = m_consumed;
            m_pending = 1;
            m_cv.notify_all();
            if (!m_cv.wait_for(lock, kBound, [&] { return m_consumed > consumed && m_waiting; })) return false;
        }
        return true;
    }
    // Releases the ticks without waiting for them to be handled.
    void Release(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending += count;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting = false;
    long m_consumed = 0;
    int m_pending = 0;
};

class FakeSchemes final : public IPowerSchemeUtils {
public:
    void SetActivePowerScheme(const std::u16string&) override {}
    void CreatePowerScheme(const CPowerScheme&, bool, bool) override {}
    std::u16string GetActivePowerSchemeID() override
    {
        if (fail) ThrowSanityFailure(QX_HERE, u"injected scheme failure");
        return scheme.GetGUID();
    }
    CPowerScheme GetPowerScheme(const std::u16string&) override { return scheme; }
    void GetAllPowerSchemes(std::vector<CPowerScheme>& schemes) override { schemes = {scheme}; }
    void DeletePowerScheme(const std::u16string&) override {}
    void DeleteManagedPowerSchemes() override {}
    bool IsOnBatteryPower() override { return onBattery; }
    bool DoesSchemeExist(const std::u16string&) override { return true; }
    void PreventSleepForSchemeTimeout() override {}
    void CancelPreventSleep() override {}

    CPowerScheme scheme;
    bool onBattery = false;
    bool fail = false;
};

class FakeStateChange final : public IInitiateStateChangeInterface {
public:
    void OnPowerSettingsChanged(const CPowerScheme& previous, const CPowerScheme& current, bool onBattery) override
    {
        changes.push_back({previous.GetGUID(), current.GetGUID(), onBattery});
    }
    bool IsStateChangeAllowed(const _STATE_CHANGE_QUERY&, bool logRefusals) override
    {
        EXPECT_FALSE(logRefusals);
        return allowed;
    }
    std::int32_t InitiateStateChange(_STATE_CHANGE_QUERY& query, std::stop_token cancel) override
    {
        queries.push_back(query);
        return onInitiate ? onInitiate(cancel) : result;
    }

    struct Change {
        std::u16string previous, current;
        bool onBattery;
    };
    bool allowed = true;
    std::int32_t result = 0;
    std::function<std::int32_t(std::stop_token)> onInitiate;
    std::vector<_STATE_CHANGE_QUERY> queries;
    std::vector<Change> changes;
};

// The time since boot cannot be told apart from running time: the monitor falls
// back to the wall time since its last commit.
class WallOnlyClock final : public plat::IClock {
public:
    explicit WallOnlyClock(plat::ManualClock& inner) : m_inner(inner) {}
    FILETIME Now() const override { return m_inner.Now(); }
    std::uint64_t Monotonic() const override { return m_inner.Monotonic(); }
    std::uint64_t SinceBoot() const override { return 0; }
    std::uint64_t ProcessAge() const override { return m_inner.ProcessAge(); }
    bool WaitUntil(std::uint64_t deadline, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& wake) const override
    {
        return m_inner.WaitUntil(deadline, lock, cv, wake);
    }

private:
    plat::ManualClock& m_inner;
};

CPowerSchemeValues Timeouts(std::int32_t standby, std::int32_t hibernate, std::int32_t display = 0)
{
    CPowerSchemeValues values;
    values.StandbyAfter = standby;
    values.HibernateAfter = hibernate;
    values.MonitorsOffAfter = display;
    return values;
}

// A monitor over a real store on a fresh state root, a manual clock, fake scheme
// utilities and a fake state-change manager; its timer thread is stepped by the test.
class MonitorTest : public ::testing::Test {
protected:
    MonitorTest() : m_clock(plat::FileTimeFromUnixSeconds(kStart), 3600 * plat::kTicksPerSecond)
    {
        m_clock.SetProcessAge(3600 * plat::kTicksPerSecond);
        m_power.ACLineStatus = AC_LINE_ONLINE;
        m_power.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        m_store = std::make_unique<CEventStore>(&m_clock, [this](SYSTEM_POWER_STATUS* status) {
            *status = m_power;
            return true;
        });
        m_store->Open(FromUtf8(m_root.Join("Data")), CEventStore::kFileName);
        m_schemes.scheme.SetGUID(u"381b4222-f694-41f0-9685-ff5bb260df2e");
        m_schemes.scheme.ACValues() = Timeouts(600, 0);
        m_schemes.scheme.DCValues() = Timeouts(300, 0);
        // No counters: a quiet machine whatever the test host does.
        m_settings.CPUBusyThreshold = m_settings.DiskBusyThreshold = m_settings.NetworkBusyThreshold = 0;
        MakeMonitor(&m_clock);
    }
    ~MonitorTest() override
    {
        if (m_monitor) m_monitor->Stop(CauseServiceStop);
    }

    void MakeMonitor(plat::IClock* clock)
    {
        if (m_monitor) m_monitor->Stop(CauseServiceStop);
        m_monitor.reset();
        auto ticker = std::make_unique<StepTicker>();
        m_ticker = ticker.get();
        m_monitor = std::make_unique<CMonitor>(m_store.get(), &m_schemes, clock, std::move(ticker), &m_activity);
        m_monitor->OnSleepTimerSettingsChange(m_settings);
    }
    // Started and storing, past the first evaluation (which takes the scheme's
    // values and so restarts the clocks).
    void Start(IInitiateStateChangeInterface* stateChange)
    {
        m_monitor->Start(stateChange);
        m_monitor->SetStoreMonitorEvents(true);
        Evaluate();
    }
    void Start() { Start(&m_fake); }
    void Evaluate() { ASSERT_TRUE(m_ticker->Tick(static_cast<int>(CMonitor::kTicksPerEvaluation))); }
    std::int64_t Now() const { return m_clock.NowUnixSeconds(); }

    // Every event the store holds or has queued, as {type, cause}.
    std::vector<std::pair<std::int32_t, std::int32_t>> Events()
    {
        std::vector<std::pair<std::int32_t, std::int32_t>> events;
        if (!m_peek.IsOpen()) m_peek.Open(FromUtf8(m_root.Join("Data/EventStore.dat")));
        for (auto rows = m_peek.ExecuteQuery(u"SELECT type, cause FROM monitor_event ORDER BY sequence_num");
             !rows.IsEOF(); rows.Next()) {
            events.emplace_back(static_cast<std::int32_t>(rows.GetColumnInt64(0)),
                                static_cast<std::int32_t>(rows.GetColumnInt64(1)));
        }
        for (const auto& row : m_store->GetPendingRows()) {
            if (row.kind == CEventStore::PendingRow::Kind::Event) events.emplace_back(row.type, row.cause);
        }
        return events;
    }
    int CountEvents(std::int32_t type, std::int32_t cause)
    {
        int count = 0;
        for (const auto& event : Events()) count += event == EventPair(type, cause) ? 1 : 0;
        return count;
    }
    int CountExceptions(std::int32_t code)
    {
        int count = 0;
        if (!m_peek.IsOpen()) m_peek.Open(FromUtf8(m_root.Join("Data/EventStore.dat")));
        for (auto rows = m_peek.ExecuteQuery(u"SELECT type FROM exception_new"); !rows.IsEOF(); rows.Next()) {
            count += rows.GetColumnInt64(0) == code ? 1 : 0;
        }
        for (const auto& row : m_store->GetPendingRows()) {
            count += row.kind == CEventStore::PendingRow::Kind::Exception && row.type == code ? 1 : 0;
        }
        return count;
    }
    int CountLines(const std::string& fragment)
    {
        int count = 0;
        for (const auto& message : m_log->Messages()) count += message.find(fragment) != std::string::npos ? 1 : 0;
        return count;
    }

    testsupport::ScopedStateRoot m_root;
    testsupport::ScopedTimeZone m_zone{"UTC0"};
    ScopedLogCapture m_log;
    plat::ManualClock m_clock;
    SYSTEM_POWER_STATUS m_power;
    std::unique_ptr<CEventStore> m_store;
    CSQLiteDB m_peek;
    FakeSchemes m_schemes;
    FakeStateChange m_fake;
    UserActivityMonitor m_activity;
    CSleepTimerSettings m_settings;
    StepTicker* m_ticker = nullptr;
    std::unique_ptr<CMonitor> m_monitor;
};

TEST_F(MonitorTest, EvaluatesAtEverySixtiethTickAndStopRecordsTheCause)
{
    const std::string evaluation = "Sample Window";
    m_monitor->Start(&m_fake);
    m_monitor->SetStoreMonitorEvents(true);
    ASSERT_TRUE(m_ticker->Tick(59));
    EXPECT_EQ(CountLines(evaluation), 0);
    ASSERT_TRUE(m_ticker->Tick(1));
    EXPECT_EQ(CountLines(evaluation), 1);
    EXPECT_EQ(CountLines("Resetting idle timers due to new power scheme."), 1);
    ASSERT_TRUE(m_ticker->Tick(60));
    EXPECT_EQ(CountLines(evaluation), 2);

    m_monitor->OnServiceStop();
    EXPECT_FALSE(m_monitor->IsStarted());
    EXPECT_EQ(CountLines("Performing cleanup for the monitor."), 1);
    const auto events = Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], EventPair(EventStorageStopped, CauseServiceStop));
    EXPECT_EQ(events.back(), EventPair(EventServiceStop, CauseNone));
    EXPECT_TRUE(m_store->GetPendingRows().empty()); // committed
    m_monitor->Stop(CauseMachineShutdown);          // not started: nothing more
    EXPECT_EQ(Events().size(), events.size());

    // A restart runs a new thread whose first evaluation is again a minute away.
    m_monitor->Start(&m_fake);
    ASSERT_TRUE(m_ticker->Tick(59));
    EXPECT_EQ(CountLines(evaluation), 2);
    ASSERT_TRUE(m_ticker->Tick(1));
    EXPECT_EQ(CountLines(evaluation), 3);
}

TEST_F(MonitorTest, SleepTimerTimeoutTargetAndThreshold)
{
    struct Case {
        std::int32_t standby, hibernate;
        std::int64_t timeout; // 0: not in use
        std::int32_t target;
        const char* line;
    } cases[] = {
        {600, 1200, 600, CPU_STATE_SUSPEND,
         "Kestrova is initiating SUSPEND since 15 minutes of idle activity was detected and the Windows SUSPEND "
         "timer is set to 10 minutes."},
        {0, 1200, 1200, CPU_STATE_HIBERNATE,
         "Kestrova is initiating HIBERNATE since 25 minutes of idle activity was detected and the Windows HIBERNATE "
         "timer is set to 20 minutes."},
        {900, 900, 900, CPU_STATE_HIBERNATE, "HIBERNATE timer is set to 15 minutes."},
        {1200, 600, 600, CPU_STATE_HIBERNATE, "HIBERNATE timer is set to 10 minutes."},
        {600, 0, 600, CPU_STATE_SUSPEND, "SUSPEND timer is set to 10 minutes."},
        {0, 0, 0, 0, nullptr},
    };
    m_settings.MessageDisplayMinutes = 3;
    m_settings.Message = u"Going to sleep.";
    m_monitor->OnSleepTimerSettingsChange(m_settings);
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.standby) + "/" + std::to_string(c.hibernate));
        m_fake.queries.clear();
        m_log->Clear();
        m_schemes.scheme.ACValues() = Timeouts(c.standby, c.hibernate);
        Evaluate(); // the new values restart the clocks
        EXPECT_EQ(m_monitor->GetSleepTimerStart(), Now());
        if (c.timeout == 0) {
            m_clock.AdvanceSeconds(7200);
            Evaluate();
            EXPECT_TRUE(m_fake.queries.empty());
            EXPECT_EQ(CountLines("The Kestrova Idletime Manager is not in use because the current power scheme is set "
                                 "to never sleep."),
                      2);
            continue;
        }
        m_clock.AdvanceSeconds(static_cast<std::uint64_t>(c.timeout + 5 * 60 - 1));
        Evaluate();
        EXPECT_TRUE(m_fake.queries.empty());
        m_clock.AdvanceSeconds(1);
        Evaluate();
        ASSERT_EQ(m_fake.queries.size(), 1u);
        const _STATE_CHANGE_QUERY& query = m_fake.queries[0];
        EXPECT_EQ(query.Origin, OriginSleepTimer);
        EXPECT_EQ(query.TargetState, c.target);
        EXPECT_EQ(query.CountdownMinutes, 3);
        EXPECT_EQ(query.CancelOnUserInput, 1);
        EXPECT_EQ(query.Message, u"Going to sleep.");
        EXPECT_EQ(CountLines(c.line), 1);
    }
}

TEST_F(MonitorTest, OutcomeOfTheRequest)
{
    struct Case {
        bool allowed;
        std::int32_t result;
        int idleExceptions; // code 18 saved
        bool restarted;     // both clocks restarted by the dialog's answer
    } cases[] = {
        {true, 0, 1, false},
        {true, 1, 1, true},
        {true, 2, 1, true},
        {false, 2, 0, true},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.allowed) + "/" + std::to_string(c.result));
        m_fake.allowed = c.allowed;
        m_fake.result = c.result;
        m_fake.onInitiate = [this, &c](std::stop_token) {
            m_clock.AdvanceSeconds(30); // the countdown
            return c.result;
        };
        m_monitor->ResetIdleTimers();
        const int before = CountExceptions(ExcIdleStateChange);
        const std::size_t queries = m_fake.queries.size();
        m_clock.AdvanceSeconds(900);
        const std::int64_t asked = Now();
        Evaluate();
        EXPECT_EQ(m_fake.queries.size(), queries + 1);
        EXPECT_EQ(CountExceptions(ExcIdleStateChange) - before, c.idleExceptions);
        EXPECT_EQ(m_monitor->GetSleepTimerStart(), c.restarted ? asked + 30 : asked - 900);
        EXPECT_EQ(m_monitor->GetIdleStart(), c.restarted ? asked + 30 : asked - 900);
    }
    EXPECT_EQ(CountLines("Resetting idle timers due to User activity detected by the state change dialog."), 3);

    // Without a state-change interface no request is made.
    m_monitor->Start(nullptr);
    m_monitor->ResetIdleTimers();
    const std::size_t queries = m_fake.queries.size();
    m_clock.AdvanceSeconds(3600);
    Evaluate();
    EXPECT_EQ(m_fake.queries.size(), queries);

    // Nor while the user's activity cannot be seen.
    m_monitor->Start(&m_fake);
    m_monitor->SetUserActivityDetectable(false);
    Evaluate();
    EXPECT_EQ(m_fake.queries.size(), queries);
    m_monitor->SetUserActivityDetectable(true);
    Evaluate();
    EXPECT_EQ(m_fake.queries.size(), queries + 1);
}

TEST_F(MonitorTest, GapOfMoreThan120SecondsIsAWake)
{
    Start();
    auto resumes = [this] { return CountEvents(EventResume, CauseNone); };

    m_clock.Sleep(120 * plat::kTicksPerSecond); // asleep without a notice
    Evaluate();
    EXPECT_EQ(resumes(), 0);

    m_clock.Sleep(121 * plat::kTicksPerSecond);
    Evaluate();
    EXPECT_EQ(resumes(), 1);
    EXPECT_EQ(CountLines("The monitor thread failed to execute for 121 seconds."), 1);
    EXPECT_EQ(m_monitor->GetIdleStart(), Now());

    // Announced: the store's CPU state is Suspend, so the gap is no news.
    m_monitor->ProcessPowerBroadcast(PBT_APMSUSPEND, nullptr);
    m_clock.Sleep(3600 * plat::kTicksPerSecond);
    Evaluate();
    EXPECT_EQ(resumes(), 1);
    m_monitor->ProcessPowerBroadcast(PBT_APMRESUMESUSPEND, nullptr);
    EXPECT_EQ(CountEvents(EventResume, CauseUserWake), 1);
    Evaluate();
    EXPECT_EQ(resumes(), 1);

    // A thread held up while running is no suspend.
    m_clock.AdvanceSeconds(600);
    Evaluate();
    EXPECT_EQ(resumes(), 1);

    // Not storing: no gap test.
    m_monitor->SetStoreMonitorEvents(false);
    m_clock.Sleep(600 * plat::kTicksPerSecond);
    Evaluate();
    EXPECT_EQ(CountLines("failed to execute"), 1);
}

TEST_F(MonitorTest, LongCountdownIsNoSuspendWithEitherClock)
{
    for (bool wallOnly : {false, true}) {
        SCOPED_TRACE(wallOnly ? "wall clock only" : "boot and monotonic clocks");
        WallOnlyClock wall(m_clock);
        MakeMonitor(wallOnly ? static_cast<plat::IClock*>(&wall) : &m_clock);
        Start();
        const int before = CountEvents(EventResume, CauseNone);
        m_fake.onInitiate = [this](std::stop_token) {
            m_clock.AdvanceSeconds(600); // the users take ten minutes to answer
            return 1;
        };
        const std::size_t queries = m_fake.queries.size();
        for (int minute = 0; minute < 15; ++minute) {
            m_clock.AdvanceSeconds(60);
            Evaluate();
        }
        ASSERT_EQ(m_fake.queries.size(), queries + 1);
        m_fake.onInitiate = nullptr;
        m_clock.AdvanceSeconds(60);
        Evaluate();
        EXPECT_EQ(CountEvents(EventResume, CauseNone), before);
        EXPECT_EQ(CountLines("failed to execute"), 0);

        // Where only the wall clock is known, a long silence still counts.
        if (wallOnly) {
            m_clock.AdvanceSeconds(121);
            Evaluate();
            EXPECT_EQ(CountEvents(EventResume, CauseNone), before + 1);
        }
        m_monitor->Stop(CauseServiceStop);
    }
}

TEST_F(MonitorTest, IdlePeriodExceptionsOncePerPeriod)
{
    m_settings.Enabled = 0; // only the reports
    m_schemes.scheme.ACValues() = Timeouts(600, 0, 300);
    MakeMonitor(&m_clock);
    Start();
    m_monitor->OnDisplayStateChange(StateOn);
    m_monitor->OnUserActivity();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        m_clock.AdvanceSeconds(900); // display time-out + 10 minutes
        Evaluate();
        EXPECT_EQ(CountExceptions(ExcDisplayDidNotSleep), round - 1);
        m_clock.AdvanceSeconds(1);
        Evaluate();
        EXPECT_EQ(CountExceptions(ExcDisplayDidNotSleep), round);
        m_clock.AdvanceSeconds(600 + 3600 - 901); // sleep time-out + 1 hour
        Evaluate();
        EXPECT_EQ(CountExceptions(ExcSleepNotAsExpected), round - 1);
        m_clock.AdvanceSeconds(1);
        Evaluate();
        m_clock.AdvanceSeconds(3600);
        Evaluate();
        EXPECT_EQ(CountExceptions(ExcDisplayDidNotSleep), round);
        EXPECT_EQ(CountExceptions(ExcSleepNotAsExpected), round);
        m_monitor->OnUserActivity(); // a new idle period
    }
    EXPECT_EQ(CountLines("The display failed to goto sleep after 15 minutes of idle time although the time-out is 5 "
                         "minutes."),
              2);

    // The display off: nothing to report.
    m_monitor->OnDisplayStateChange(StateOff);
    m_clock.AdvanceSeconds(7200);
    Evaluate();
    EXPECT_EQ(CountExceptions(ExcDisplayDidNotSleep), 2);
    EXPECT_EQ(CountEvents(EventDisplayOff, CauseNone), 1);
    m_monitor->OnDisplayStateChange(7);
    EXPECT_EQ(CountLines("Received invalid monitor state of 7"), 1);
}

TEST_F(MonitorTest, UserIdleAndActiveEvents)
{
    Start();
    m_store->SaveEvent(EventUserActive, CauseNone, CTimeStamp());
    m_monitor->OnUserActivity();
    m_clock.AdvanceSeconds(60);
    Evaluate();
    EXPECT_EQ(CountEvents(EventUserIdle, CauseIdleTimeout), 0);
    m_clock.AdvanceSeconds(1);
    Evaluate();
    EXPECT_EQ(CountEvents(EventUserIdle, CauseIdleTimeout), 1);
    Evaluate();
    EXPECT_EQ(CountEvents(EventUserIdle, CauseIdleTimeout), 1);
    m_monitor->OnUserActivity();
    m_monitor->OnUserActivity();
    EXPECT_EQ(CountEvents(EventUserActive, CauseUserInput), 1);
    // The reason is logged at most every 30 seconds; the clocks move every time.
    const std::string reason = "Resetting idle timers due to User activity.";
    EXPECT_EQ(CountLines(reason), 1);
    m_clock.AdvanceSeconds(30);
    m_monitor->OnUserActivity();
    EXPECT_EQ(m_monitor->GetIdleStart(), Now());
    EXPECT_EQ(m_monitor->GetSleepTimerStart(), Now());
    EXPECT_EQ(CountLines(reason), 1);
    m_clock.AdvanceSeconds(1);
    m_monitor->OnUserActivity();
    EXPECT_EQ(CountLines(reason), 2);
}

// A person who logs on on a machine idle past its sleep timer: the log-on counts
// as their input does. The clocks restart, the user is active again, the
// activity's listeners hear of it, and the next change is asked only a whole
// time-out (600 s and the threshold's 300 s) after the log-on.
TEST_F(MonitorTest, ALogOnRestartsTheIdleTimersAsTheUsersInputDoes)
{
    struct CountingListener final : IUserActivityListener {
        void OnActivityDetected() override {}
        void OnUserActivity() override { ++heard; }
        int heard = 0;
    };
    auto listener = std::make_shared<CountingListener>();
    m_activity.AddListener(listener);
    Start();
    m_store->SaveEvent(EventUserActive, CauseNone, CTimeStamp());
    m_clock.AdvanceSeconds(120);
    Evaluate(); // more than a minute without input: the user is idle
    ASSERT_EQ(CountEvents(EventUserIdle, CauseIdleTimeout), 1);
    ASSERT_TRUE(m_fake.queries.empty());

    m_clock.AdvanceSeconds(3000); // far past the sleep timer, and no evaluation came
    const std::int64_t logon = Now();
    m_monitor->OnUserLogon();
    EXPECT_EQ(m_monitor->GetIdleStart(), logon);
    EXPECT_EQ(m_monitor->GetSleepTimerStart(), logon);
    EXPECT_EQ(CountEvents(EventUserActive, CauseUserInput), 1);
    EXPECT_EQ(listener->heard, 1);
    EXPECT_EQ(CountLines("Resetting idle timers due to a log-on."), 1);

    Evaluate();
    EXPECT_TRUE(m_fake.queries.empty());
    m_clock.AdvanceSeconds(899);
    Evaluate();
    EXPECT_TRUE(m_fake.queries.empty());
    m_clock.AdvanceSeconds(1);
    Evaluate();
    ASSERT_EQ(m_fake.queries.size(), 1u);
    EXPECT_EQ(m_fake.queries[0].Origin, OriginSleepTimer);
}

// The sessions are looked at once the sleep timer has run out and before the
// change is asked, on the timer's thread with no lock of the monitor held (the
// look calls back into it): a log-on the look finds restarts the timer and no
// change is asked; a look that finds none, or fails, leaves the change to go
// ahead. While the timer runs no look is made.
TEST_F(MonitorTest, TheSessionsAreLookedAtBeforeTheSleepTimersChange)
{
    struct Case {
        const char* name;
        bool logonFound;
        bool fails;
        std::size_t queries;
    } cases[] = {
        {"a log-on is found", true, false, 0},
        {"nothing is found", false, false, 1},
        {"the look fails", false, true, 1},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.queries.clear();
        m_monitor->ResetIdleTimers();
        int looks = 0;
        std::int64_t lookedAt = 0;
        m_monitor->SetSessionRefresh([&] {
            ++looks;
            lookedAt = Now();
            // From another thread, as the session map's notice comes: it would
            // wait forever for a lock the timer thread held.
            if (c.logonFound) std::async(std::launch::async, [this] { m_monitor->OnUserLogon(); }).get();
            if (c.fails) ThrowSanityFailure(QX_HERE, u"injected session failure");
        });
        m_clock.AdvanceSeconds(899);
        Evaluate();
        EXPECT_EQ(looks, 0);
        m_clock.AdvanceSeconds(1);
        Evaluate();
        EXPECT_EQ(looks, 1);
        EXPECT_EQ(m_fake.queries.size(), c.queries);
        if (c.logonFound) {
            EXPECT_EQ(m_monitor->GetSleepTimerStart(), lookedAt);
        }
    }
    EXPECT_EQ(CountLines("The sessions could not be looked at before the sleep timer's change."), 1);

    // Without a state-change interface nothing is asked, so nothing is looked at.
    int looks = 0;
    m_monitor->SetSessionRefresh([&] { ++looks; });
    m_monitor->Start(nullptr);
    m_clock.AdvanceSeconds(3600);
    Evaluate();
    EXPECT_EQ(looks, 0);
    m_monitor->SetSessionRefresh(nullptr);
    m_monitor->Start(&m_fake);
    Evaluate();
    EXPECT_EQ(m_fake.queries.size(), 2u);
}

TEST_F(MonitorTest, MainsToBatterySwitchRestartsTheTimer)
{
    Start(); // mains: sleep after 600 s, the timer after 900 s; battery: 300 s and 600 s
    m_clock.AdvanceSeconds(840);
    Evaluate();
    m_schemes.onBattery = true;
    m_clock.AdvanceSeconds(60);
    Evaluate();
    EXPECT_TRUE(m_fake.queries.empty());
    EXPECT_EQ(m_monitor->GetSleepTimerStart(), Now());
    EXPECT_EQ(m_monitor->GetIdleStart(), Now());
    EXPECT_EQ(CountLines("Resetting idle timers due to new power scheme."), 2);
    EXPECT_TRUE(m_fake.changes.empty()); // the same scheme

    m_clock.AdvanceSeconds(599);
    Evaluate();
    EXPECT_TRUE(m_fake.queries.empty());
    m_clock.AdvanceSeconds(1);
    Evaluate();
    ASSERT_EQ(m_fake.queries.size(), 1u);
    EXPECT_EQ(CountLines("the Windows SUSPEND timer is set to 5 minutes."), 1);

    // Another scheme is announced to the manager, once.
    m_schemes.scheme.SetGUID(u"a1841308-3541-4fab-bc81-f71556f20b4a");
    Evaluate();
    Evaluate();
    ASSERT_EQ(m_fake.changes.size(), 1u);
    EXPECT_EQ(m_fake.changes[0].previous, u"381b4222-f694-41f0-9685-ff5bb260df2e");
    EXPECT_EQ(m_fake.changes[0].current, u"a1841308-3541-4fab-bc81-f71556f20b4a");
    EXPECT_TRUE(m_fake.changes[0].onBattery);

    // An unreadable scheme counts as a default scheme on mains: never sleeps.
    m_schemes.fail = true;
    Evaluate();
    EXPECT_EQ(CountLines("Failed to read the current power scheme."), 1);
    EXPECT_EQ(CountLines("The Kestrova Idletime Manager is not in use"), 1);
}

TEST_F(MonitorTest, PowerEventTable)
{
    Start();
    m_power.ACLineStatus = AC_LINE_OFFLINE;
    m_power.BatteryFlag = BATTERY_FLAG_HIGH;
    struct Case {
        DWORD type;
        std::vector<std::pair<std::int32_t, std::int32_t>> events;
        int vetoes;
        const char* text;
    } cases[] = {
        {PBT_APMQUERYSUSPEND, {}, 0, "Power State Change - Request for suspension."},
        {PBT_APMQUERYSUSPENDFAILED, {}, 1, nullptr},
        {PBT_APMSUSPEND, {{EventSuspend, CauseNone}}, 0, "Power State Change - Entering suspend."},
        {PBT_APMRESUMECRITICAL, {{EventResume, CauseCriticalWake}}, 0,
         "Power State Change - Resuming from critical suspension."},
        {PBT_APMRESUMESUSPEND, {{EventResume, CauseUserWake}}, 0, "Power State Change - Resuming from suspension."},
        {PBT_APMBATTERYLOW, {}, 0, "Power State Change - Battery Low"},
        {PBT_APMPOWERSTATUSCHANGE, {{EventOnBattery, CauseNone}}, 0, "Power state change detected."},
        {PBT_APMOEMEVENT, {}, 0, "Power State Change - APM OEM event."},
        {PBT_APMRESUMEAUTOMATIC, {{EventResume, CauseAutomaticWake}}, 0, "Power State Change - Resuming automatically."},
        {PBT_APMRESUMESTANDBY, {}, 0, "Power State Change - Unknown."},
        {PBT_APMQUERYSTANDBY, {}, 0, "Power State Change - Unknown."},
        {PBT_POWERSETTINGCHANGE, {}, 0, "Power State Change - Unknown."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        m_log->Clear();
        const auto before = Events();
        const int vetoes = CountExceptions(ExcStateChangeVetoed);
        m_monitor->ProcessPowerBroadcast(c.type, nullptr);
        const auto after = Events();
        const std::vector<std::pair<std::int32_t, std::int32_t>> added(after.begin() + static_cast<long>(before.size()),
                                                                        after.end());
        EXPECT_EQ(added, c.events);
        EXPECT_EQ(CountExceptions(ExcStateChangeVetoed) - vetoes, c.vetoes);
        if (c.text) {
            EXPECT_EQ(CountLines(std::string("CMonitor::ProcessPowerBroadcast -> ") + c.text), 1);
        }
        EXPECT_EQ(CountLines("CMonitor::ProcessPowerBroadcast -> obtained lock"), 1);
    }
}

TEST_F(MonitorTest, StopCancelsARequestInProgressWithoutDeadlock)
{
    std::mutex managerLock; // the state-change manager's own lock
    std::promise<void> entered, cancelled, settingsDone;
    std::shared_future<void> settingsDoneFuture = settingsDone.get_future().share();
    bool sawCancel = false;
    m_fake.onInitiate = [&](std::stop_token cancel) {
        entered.set_value();
        // The countdown: only a cancel ends it.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, cancel, [] { return false; });
        sawCancel = cancel.stop_requested();
        cancelled.set_value();
        // Ending the dialog needs the manager's lock, which its other thread holds
        // while it hands the monitor new settings.
        settingsDoneFuture.wait_for(kBound);
        std::lock_guard<std::mutex> manager(managerLock);
        return 2;
    };
    Start();
    m_clock.AdvanceSeconds(900);
    m_ticker->Release(static_cast<int>(CMonitor::kTicksPerEvaluation));
    auto enteredFuture = entered.get_future();
    ASSERT_EQ(enteredFuture.wait_for(kBound), std::future_status::ready);

    // While the users are asked, the manager can still reach the monitor.
    auto change = std::async(std::launch::async, [&] { m_monitor->OnSleepTimerSettingsChange(m_settings); });
    ASSERT_EQ(change.wait_for(kBound), std::future_status::ready);

    auto cancelledFuture = cancelled.get_future();
    auto stop = std::async(std::launch::async, [&] { m_monitor->Stop(CauseServiceStop); });
    ASSERT_EQ(cancelledFuture.wait_for(kBound), std::future_status::ready);
    auto manager = std::async(std::launch::async, [&] {
        std::lock_guard<std::mutex> lock(managerLock);
        m_monitor->OnSleepTimerSettingsChange(m_settings);
        settingsDone.set_value();
    });
    ASSERT_EQ(manager.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(m_monitor->IsStarted());
    EXPECT_EQ(CountLines("The idle state change request ended because the monitor is stopping."), 1);
    EXPECT_EQ(CountLines("User activity detected by the state change dialog"), 0);
    EXPECT_EQ(CountEvents(EventStorageStopped, CauseServiceStop), 1);
}

TEST(ClockTickerTest, TicksOnTheClockAndEndsAtStop)
{
    plat::ManualClock clock;
    CClockTicker ticker(&clock);
    std::stop_source stop;
    auto tick = std::async(std::launch::async, [&] { return ticker.WaitForTick(stop.get_token()); });
    EXPECT_EQ(tick.wait_for(20ms), std::future_status::timeout);
    clock.AdvanceSeconds(1);
    ASSERT_EQ(tick.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(tick.get());

    auto stopped = std::async(std::launch::async, [&] { return ticker.WaitForTick(stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    EXPECT_FALSE(ticker.WaitForTick(stop.get_token())); // already stopped: at once
}

// The performance counters read files under the state root.
class MonitorCounterTest : public MonitorTest {
protected:
    void SetUp() override
    {
        m_hz = ::sysconf(_SC_CLK_TCK);
        m_oldPaths = plat::PerfGetSourcePaths();
        plat::PerfSetSourcePaths({m_root.Join("stat"), m_root.Join("diskstats"), m_root.Join("snmp")});
        Write();
        plat::SetClock(&m_clock);
    }
    void TearDown() override
    {
        if (m_monitor) m_monitor->Stop(CauseServiceStop);
        plat::PerfClearInjectedFailures();
        plat::SetClock(nullptr);
        plat::PerfSetSourcePaths(m_oldPaths);
    }
    void Write()
    {
        std::ofstream(m_root.Join("stat")) << "cpu  0 0 0 " << m_idleTicks << " 0 0 0 0 0 0\ncpu0 0\n";
        std::ofstream(m_root.Join("diskstats")) << "8 0 sda 1 0 8 1 0 0 0 0 0 0 1\n";
        std::ofstream(m_root.Join("snmp")) << "Ip: InReceives OutRequests\nIp: 0 0\n";
    }
    // A second with the processor busy for the given percentage, then a tick.
    void Second(int busyPercent)
    {
        m_idleTicks += static_cast<std::uint64_t>((100 - busyPercent) * m_hz / 100);
        Write();
        m_clock.AdvanceSeconds(1);
        ASSERT_TRUE(m_ticker->Tick(1));
    }

    long m_hz = 100;
    std::uint64_t m_idleTicks = 0;
    plat::PerfSourcePaths m_oldPaths;
};

TEST_F(MonitorCounterTest, ProcessorAtTheThresholdRestartsOnlyTheSleepTimer)
{
    m_schemes.scheme.ACValues() = CPowerSchemeValues(); // no scheme change at the evaluation
    m_settings.CPUBusyThreshold = 50;
    m_monitor->OnSleepTimerSettingsChange(m_settings);
    for (int busy : {50, 49}) {
        SCOPED_TRACE(busy);
        m_monitor->Stop(CauseServiceStop);
        m_monitor->Start(&m_fake);
        m_monitor->ResetIdleTimers();
        const std::int64_t reset = Now();
        for (std::uint32_t i = 0; i < CMonitor::kTicksPerEvaluation; ++i) Second(busy);
        EXPECT_EQ(m_monitor->GetIdleStart(), reset);
        EXPECT_EQ(m_monitor->GetSleepTimerStart(), busy >= 50 ? Now() : reset);
    }
    EXPECT_EQ(CountLines("Resetting sleep timer: CPU Use of 50.0% is over the threshold of 50%."), 1);
    EXPECT_EQ(CountLines("CPU 49.0%, Disk (DISABLED)%, IP Datagrams/Sec (DISABLED).  Sample Window 59 Seconds."), 1);
}

TEST_F(MonitorCounterTest, FailedSamplesAreSkippedAndTheMeasurerRebuilt)
{
    m_settings.CPUBusyThreshold = 50;
    m_monitor->OnSleepTimerSettingsChange(m_settings);
    m_monitor->Start(&m_fake);
    plat::PerfInjectFailure(plat::PerfOp::Collect, PDH_INVALID_HANDLE, {}, -1);
    ASSERT_TRUE(m_ticker->Tick(12)); // rebuilt after the 5th and the 10th
    EXPECT_EQ(CountLines("Skipped a performance counter sample that could not be taken (1 in a row)"), 1);
    EXPECT_EQ(CountLines("Skipped a performance counter sample"), 1);
    EXPECT_EQ(CountLines("Rebuilding the performance counters after 5 failed samples in a row."), 1);
    m_clock.AdvanceSeconds(60);
    ASSERT_TRUE(m_ticker->Tick(3));
    EXPECT_EQ(CountLines("Skipped a performance counter sample that could not be taken (3 in a row)"), 1);
    EXPECT_EQ(CountLines("Rebuilding the performance counters after 5 failed samples in a row."), 2);

    // Sampling works again once the counters do.
    plat::PerfClearInjectedFailures();
    m_clock.AdvanceSeconds(60);
    for (int i = 0; i < 45; ++i) Second(80);
    EXPECT_EQ(CountLines("Skipped a performance counter sample"), 2);
    EXPECT_EQ(CountLines("Resetting sleep timer: CPU Use of 80.0% is over the threshold of 50%."), 1);
}

} // namespace
