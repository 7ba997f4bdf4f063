#include "kestrovaqx/monitoring/MonitorAndStoreMgr.h"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/QuorlanException.h"
#include "common/SCException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/SQLiteDB.h"
#include "kestrovaqx/Store/SQLiteRecordSet.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/monitoring/Monitor.h"

namespace {

using testsupport::ScopedLogCapture;

constexpr std::int64_t kStart = 1767225600; // 2026-01-01 00:00:00 UTC, 2025-12-31 19:00 in EST5
constexpr const char16_t* kUser = u"QA\\tester";

// The timer thread never ticks; it only waits for its stop.
class IdleTicker final : public IMonitorTicker {
public:
    bool WaitForTick(std::stop_token stop) override
    {
        std::stop_callback wake(stop, [this] {
            std::lock_guard<std::mutex> inner(m_mutex);
            m_cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return stop.stop_requested(); });
        return false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

class FakeSchemes final : public IPowerSchemeUtils {
public:
    void SetActivePowerScheme(const std::u16string&) override {}
    void CreatePowerScheme(const CPowerScheme&, bool, bool) override {}
    std::u16string GetActivePowerSchemeID() override { return u"381b4222-f694-41f0-9685-ff5bb260df2e"; }
    CPowerScheme GetPowerScheme(const std::u16string&) override { return {}; }
    void GetAllPowerSchemes(std::vector<CPowerScheme>& schemes) override { schemes.clear(); }
    void DeletePowerScheme(const std::u16string&) override {}
    void DeleteManagedPowerSchemes() override {}
    bool IsOnBatteryPower() override { return false; }
    bool DoesSchemeExist(const std::u16string&) override { return true; }
    void PreventSleepForSchemeTimeout() override {}
    void CancelPreventSleep() override {}
};

// Records what the manager asks of the scheduler; each kind of call can fail with
// the scheduler's exception.
class FakeWorkItems final : public IWorkItemScheduler {
public:
    struct Added {
        TaskSchedule schedule;
        IQWTask* work;
        std::u16string name;
    };

    std::int32_t AddTask(const TaskSchedule& schedule, IQWTask* work, const std::u16string& name) override
    {
        if (failAdd) throw CSCException(failAdd);
        added.push_back({schedule, work, name});
        return ++m_lastId;
    }
    void RemoveTask(std::int32_t id) override { removed.push_back(id); }
    void CleanupOrphanedTasks(const std::u16string& prefix) override
    {
        if (failCleanup) throw CSCException(failCleanup);
        cleanups.push_back(prefix);
    }
    std::int32_t LastId() const { return m_lastId; }
    void Clear()
    {
        added.clear();
        removed.clear();
        cleanups.clear();
    }

    std::vector<Added> added;
    std::vector<std::int32_t> removed;
    std::vector<std::u16string> cleanups;
    const char16_t* failAdd = nullptr;
    const char16_t* failCleanup = nullptr;

private:
    std::int32_t m_lastId = 0;
};

// Plays its values in turn, from the start again after the last.
class SequenceRandom final : public plat::IRandom {
public:
    std::uint32_t Next() override { return values.empty() ? 0 : values[m_next++ % values.size()]; }
    std::vector<std::uint32_t> values;

private:
    std::size_t m_next = 0;
};

class CountingReceiver final : public ISendLogsReceiver {
public:
    void OnTimeToSendLogs() override { ++calls; }
    int calls = 0;
};

struct Flags {
    bool enabled, send, collect;
};

FILETIME TimeOfDay(int hour, int minute, int second)
{
    FILETIME t = 0;
    TimeOfDayToFileTime(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                        static_cast<std::uint8_t>(second), t);
    return t;
}

CMonitorSettings MakeSettings(Flags flags, std::int32_t maxOffset = 300, FILETIME sendTime = TimeOfDay(23, 58, 0))
{
    CMonitorSettings settings(7);
    settings.SetEnabled(flags.enabled);
    settings.SetSendDataToServer(flags.send);
    settings.SetCollectUserActivityData(flags.collect);
    settings.SetMaxSendDataOffset(maxOffset);
    settings.SetSendDataTime(sendTime);
    return settings;
}

std::string Hms(const TaskSchedule& s)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", s.startHour, s.startMinute, s.startSecond);
    return text;
}

// A manager over a real store on a fresh state root, a real monitor whose timer
// never ticks, a fake scheduler and a fixed random sequence.
struct Rig {
    Rig()
    {
        monitor.OnSleepTimerSettingsChange(quietSleepTimer);
        MonitorAndStoreMgrCollaborators c;
        c.store = &store;
        c.monitor = &monitor;
        c.dataFolder = FromUtf8(root.Join("Data"));
        c.loginUser = [] { return std::u16string(kUser); };
        c.clock = &clock;
        c.random = &random;
        mgr = std::make_unique<CMonitorAndStoreMgr>(std::move(c));
    }
    ~Rig() { monitor.Stop(CauseServiceStop); }

    void Init() { mgr->Init(&workItems, nullptr); }
    // One stored event, so that LastCommit counts as moved.
    void Prime()
    {
        store.StartStoringEvents(CTimeStamp());
        store.StopStoringEvents(CauseNone, CTimeStamp());
        store.CommitEventStates(CTimeStamp());
    }
    // A minute later, everything committed: LastCommit is ahead of every other point.
    void CommitLater()
    {
        clock.AdvanceSeconds(60);
        store.CommitEventStates(CTimeStamp());
    }
    std::int64_t PointTime(std::int32_t id) { return store.LoadCommitPoint(id).GetEndTime().Seconds; }
    bool Logged(const std::string& fragment) { return log->Contains(fragment); }

    std::vector<std::pair<std::int32_t, std::int32_t>> StoredEvents()
    {
        std::vector<std::pair<std::int32_t, std::int32_t>> events;
        CSQLiteDB db;
        db.Open(FromUtf8(root.Join("Data/EventStore.dat")));
        for (auto rows = db.ExecuteQuery(u"SELECT type, cause FROM monitor_event ORDER BY sequence_num");
             !rows.IsEOF(); rows.Next()) {
            events.emplace_back(static_cast<std::int32_t>(rows.GetColumnInt64(0)),
                                static_cast<std::int32_t>(rows.GetColumnInt64(1)));
        }
        return events;
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedTimeZone zone{"EST5"};
    ScopedLogCapture log;
    plat::ManualClock clock{plat::FileTimeFromUnixSeconds(kStart)};
    CEventStore store{&clock, [](SYSTEM_POWER_STATUS* status) {
                          *status = SYSTEM_POWER_STATUS{};
                          status->ACLineStatus = AC_LINE_ONLINE;
                          status->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
                          return true;
                      }};
    FakeSchemes schemes;
    UserActivityMonitor activity;
    CMonitor monitor{&store, &schemes, &clock, std::make_unique<IdleTicker>(), &activity};
    CSleepTimerSettings quietSleepTimer = [] {
        CSleepTimerSettings s; // no counters: a quiet machine whatever the test host does
        s.CPUBusyThreshold = s.DiskBusyThreshold = s.NetworkBusyThreshold = 0;
        return s;
    }();
    FakeWorkItems workItems;
    SequenceRandom random;
    std::unique_ptr<CMonitorAndStoreMgr> mgr;
};

} // namespace

// ---- settings transitions ------------------------------------------------------

TEST(MonitorAndStoreMgrTest, SettingsTransitionsDecideStorageCommitPointsAndWorkItem)
{
    struct Case {
        const char* name;
        bool received; // settings applied before
        Flags before;
        bool agentsMissing;
        Flags after;
        bool storing, rollupMoved, transitionsMoved, workItem;
        const char* line;
    } cases[] = {
        {"first settings move nothing", false, {}, false, {true, true, true}, true, false, false, true, nullptr},
        {"sending on", true, {true, false, false}, false, {true, true, false}, true, true, false, true, nullptr},
        {"sending on with activity", true, {true, false, true}, false, {true, true, true}, true, true, true, true, nullptr},
        {"activity on while sending", true, {true, true, false}, false, {true, true, true}, true, false, true, true,
         nullptr},
        {"nothing switched", true, {true, true, true}, false, {true, true, true}, true, false, false, true, nullptr},
        {"monitoring on, sending set", true, {false, true, true}, false, {true, true, true}, true, true, true, true,
         nullptr},
        {"sending off", true, {true, true, true}, false, {true, false, true}, true, false, false, false, nullptr},
        {"first settings without sending", false, {}, false, {true, false, true}, true, false, false, false, nullptr},
        {"monitoring off", true, {true, true, true}, false, {false, true, true}, false, false, false, false,
         "Monitoring is not enabled so we are not monitoring."},
        {"agents missing", true, {true, false, false}, true, {true, true, true}, false, false, false, false,
         "Monitoring was disabled since KestrovaSession.exe is not running in all user sessions."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.random.values = {42};
        rig.Init();
        rig.Prime();
        if (c.received) rig.mgr->OnMonitorSettingsChange(MakeSettings(c.before));
        if (c.agentsMissing) rig.mgr->ReapplyMonitorSettings();
        rig.CommitLater();
        const std::int64_t last = rig.PointTime(LastCommit);
        ASSERT_GT(last, rig.PointTime(StateRollupCommit));
        rig.workItems.Clear();

        rig.mgr->OnMonitorSettingsChange(MakeSettings(c.after));

        EXPECT_EQ(rig.store.IsStoringEvents(), c.storing);
        EXPECT_EQ(rig.PointTime(StateRollupCommit) == last, c.rollupMoved);
        EXPECT_EQ(rig.PointTime(UserStateCommit) == last, c.transitionsMoved);
        EXPECT_EQ(rig.PointTime(AllNonUserStateCommit) == last, c.transitionsMoved);
        EXPECT_EQ(rig.workItems.added.size(), c.workItem ? 1u : 0u);
        EXPECT_EQ(rig.mgr->GetTaskId(), c.workItem ? rig.workItems.LastId() : 0);
        EXPECT_EQ(rig.workItems.cleanups, std::vector<std::u16string>{CMonitorAndStoreMgr::kSendLogsTaskName});
        if (c.line) {
            EXPECT_TRUE(rig.Logged(c.line)) << c.line;
        }
    }
}

TEST(MonitorAndStoreMgrTest, MissingAgentsKeepMonitoringOffForGood)
{
    Rig rig;
    rig.Init();
    rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, false}));
    ASSERT_TRUE(rig.store.IsStoringEvents());
    ASSERT_EQ(rig.mgr->GetTaskId(), 1);

    rig.mgr->ReapplyMonitorSettings();
    EXPECT_TRUE(rig.mgr->AreAgentsMissing());
    EXPECT_FALSE(rig.store.IsStoringEvents());
    EXPECT_EQ(rig.workItems.removed, std::vector<std::int32_t>{1});
    EXPECT_EQ(rig.workItems.added.size(), 1u);
    EXPECT_EQ(rig.mgr->GetTaskId(), 0);
    EXPECT_TRUE(rig.Logged("The Kestrova Idle Timer has been disabled since we cannot detect user activity."));

    // The server's next settings change nothing of that.
    rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, true}));
    EXPECT_FALSE(rig.store.IsStoringEvents());
    EXPECT_EQ(rig.workItems.added.size(), 1u);
    EXPECT_EQ(rig.mgr->GetMonitorSettings().GetCollectUserActivityData(), true);
}

// ---- the daily work item -----------------------------------------------------------

TEST(MonitorAndStoreMgrTest, WorkItemIsDailyFromTodayAndRecreatedWithAFreshDelay)
{
    Rig rig;
    rig.random.values = {300, 7};
    rig.Init();

    rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, false}, 300, TimeOfDay(23, 58, 0)));
    ASSERT_EQ(rig.workItems.added.size(), 1u);
    const auto& first = rig.workItems.added[0];
    EXPECT_EQ(Hms(first.schedule), "00:03:00"); // 23:58:00 + 300 s, past midnight
    EXPECT_TRUE(first.schedule.recurring);
    EXPECT_EQ(first.schedule.recurrence, kTaskRecurrenceDaily);
    // Today in local time, not in UTC.
    EXPECT_EQ(first.schedule.beginDay, 31);
    EXPECT_EQ(first.schedule.beginMonth, 12);
    EXPECT_EQ(first.schedule.beginYear, 2025);
    EXPECT_FALSE(first.schedule.hasEndDate);
    EXPECT_EQ(first.schedule.endDay + first.schedule.endMonth + first.schedule.endYear + first.schedule.daysOfWeek, 0);
    EXPECT_FALSE(first.schedule.wakeComputer);
    EXPECT_EQ(first.name, u"Kestrova Send Logs Task");
    EXPECT_EQ(first.work, rig.mgr.get());
    EXPECT_EQ(rig.mgr->GetTaskId(), 1);
    EXPECT_TRUE(rig.Logged("CKestrovaQXModel::EnforceMonitorSettings -> rollup/send logs scheduled for 00:03:00"));

    // The same settings again: the old item goes, a new one comes with a new delay
    // drawn from the send time as configured, not from the delayed one.
    rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, false}, 300, TimeOfDay(23, 58, 0)));
    EXPECT_EQ(rig.workItems.removed, std::vector<std::int32_t>{1});
    ASSERT_EQ(rig.workItems.added.size(), 2u);
    EXPECT_EQ(Hms(rig.workItems.added[1].schedule), "23:58:07");
    EXPECT_EQ(rig.mgr->GetTaskId(), 2);
    FILETIME kept = 0;
    rig.mgr->GetMonitorSettings().GetSendDataTime(kept);
    EXPECT_EQ(kept, TimeOfDay(23, 58, 7));
}

TEST(MonitorAndStoreMgrTest, StaggerDelayStaysWithinTheClampedOffset)
{
    struct Case {
        std::int32_t maxOffset;
        std::uint32_t draw;
        FILETIME sendTime;
        const char* expected;
    } cases[] = {
        {300, 300, TimeOfDay(23, 58, 0), "00:03:00"},
        {300, 301, TimeOfDay(23, 58, 0), "23:58:00"},
        {0, 12345, TimeOfDay(10, 0, 0), "10:00:00"},
        {-5, 999, TimeOfDay(10, 0, 0), "10:00:00"},
        {INT_MAX, 32767, TimeOfDay(0, 0, 0), "09:06:07"},
        {INT_MAX, 32768 + 10, TimeOfDay(10, 0, 0), "10:00:10"},
        {INT_MAX, UINT32_MAX, TimeOfDay(10, 0, 0), "19:06:07"}, // 4294967295 % 32768 = 32767
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Rig rig;
        rig.random.values = {c.draw};
        rig.Init();
        rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, false}, c.maxOffset, c.sendTime));
        ASSERT_EQ(rig.workItems.added.size(), 1u);
        EXPECT_EQ(Hms(rig.workItems.added[0].schedule), c.expected);
    }
}

TEST(MonitorAndStoreMgrTest, SchedulerErrorsAreRecordedAndLogged)
{
    struct Case {
        const char* name;
        bool failAdd; // else the clean-up fails
        bool storing;
    } cases[] = {{"AddTask", true, true}, {"CleanupOrphanedTasks", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.Init();
        (c.failAdd ? rig.workItems.failAdd : rig.workItems.failCleanup) = u"The trigger program is missing.";

        EXPECT_NO_THROW(rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, false})));

        EXPECT_TRUE(rig.Logged("Could not schedule rollup of monitoring data, error=The trigger program is missing."));
        std::vector<CEventStore::PendingRow> exceptions;
        for (const auto& row : rig.store.GetPendingRows()) {
            if (row.kind == CEventStore::PendingRow::Kind::Exception) exceptions.push_back(row);
        }
        ASSERT_EQ(exceptions.size(), 1u);
        EXPECT_EQ(exceptions[0].type, 13);
        EXPECT_EQ(exceptions[0].user, kUser);
        EXPECT_EQ(exceptions[0].description, u"Could not schedule rollup of monitoring data");
        EXPECT_EQ(rig.mgr->GetTaskId(), 0);
        EXPECT_EQ(rig.store.IsStoringEvents(), c.storing);
        EXPECT_TRUE(rig.mgr->GetMonitorSettings().GetSendDataToServer()); // the settings stand

        // Nothing to remove next time; the scheduler works again.
        rig.workItems.failAdd = rig.workItems.failCleanup = nullptr;
        rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, false}));
        EXPECT_TRUE(rig.workItems.removed.empty());
        EXPECT_EQ(rig.mgr->GetTaskId(), 1);
    }
}

TEST(MonitorAndStoreMgrTest, PromptRunsAtOnceAndDoItAnnouncesToTheReceiver)
{
    Rig rig;
    TaskPromptResult result{2, 5};
    rig.mgr->Prompt(result);
    EXPECT_EQ(result.action, 0);
    EXPECT_EQ(result.hours, 0);

    rig.mgr->DoIt(); // nobody listens yet: logged and dropped
    EXPECT_TRUE(rig.Logged("The scheduler notified us that it is time to send our monitoring data."));
    CountingReceiver receiver;
    rig.mgr->SetSendLogsReceiver(&receiver);
    rig.mgr->DoIt();
    EXPECT_EQ(receiver.calls, 1);
}

// ---- start-up, stop and misuse -------------------------------------------------------

TEST(MonitorAndStoreMgrTest, InitOpensTheStoreAndStartsTheMonitorAndStopsPassTheCause)
{
    struct Case {
        const char* name;
        void (CMonitorAndStoreMgr::*stop)();
        std::int32_t cause;
    } cases[] = {{"service stop", &CMonitorAndStoreMgr::OnServiceStop, CauseServiceStop},
                 {"machine shutdown", &CMonitorAndStoreMgr::OnShutdown, CauseMachineShutdown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_FALSE(rig.store.IsOpen());
        rig.Init();
        EXPECT_TRUE(rig.store.IsOpen());
        EXPECT_TRUE(std::filesystem::exists(rig.root.Join("Data/EventStore.dat")));
        EXPECT_TRUE(rig.monitor.IsStarted());

        CSleepTimerSettings sleepTimer = rig.quietSleepTimer;
        sleepTimer.IdleThreshold = 17;
        rig.mgr->OnSleepTimerSettingsChange(sleepTimer);
        EXPECT_EQ(rig.monitor.GetSleepTimerSettings(), sleepTimer);

        rig.mgr->OnMonitorSettingsChange(MakeSettings({true, false, false}));
        ASSERT_TRUE(rig.store.IsStoringEvents());
        (rig.mgr.get()->*c.stop)();
        EXPECT_FALSE(rig.monitor.IsStarted());
        EXPECT_FALSE(rig.store.IsStoringEvents());
        const auto events = rig.StoredEvents();
        bool found = false;
        for (const auto& event : events) found = found || event == std::make_pair<std::int32_t>(EventStorageStopped, c.cause);
        EXPECT_TRUE(found);
    }
}

TEST(MonitorAndStoreMgrTest, MissingSchedulerIsASanityFailure)
{
    Rig rig;
    EXPECT_THROW(rig.mgr->Init(static_cast<CScheduler*>(nullptr), nullptr), CQuorlanException);
    EXPECT_THROW(rig.mgr->Init(static_cast<IWorkItemScheduler*>(nullptr), nullptr), CQuorlanException);
    EXPECT_TRUE(rig.Logged("Null pScheduler argument"));
    EXPECT_FALSE(rig.monitor.IsStarted());

    // Settings before Init raise, but are kept for the next application.
    EXPECT_THROW(rig.mgr->OnMonitorSettingsChange(MakeSettings({true, true, false})), CQuorlanException);
    EXPECT_TRUE(rig.Logged("m_pScheduler is NULL"));
    EXPECT_EQ(rig.mgr->GetMonitorSettings().GetId(), 7);
}

TEST(MonitorAndStoreMgrTest, ConfigurationManagerDrivesTheManagerAsItsListener)
{
    Rig rig;
    rig.Init();
    ClientConfigMgrCollaborators collaborators;
    collaborators.loginUser = [] { return std::u16string(kUser); };
    CClientConfigMgr config(collaborators);
    config.AddMonitorSettingsChangeListener(rig.mgr.get());

    // A configuration without a monitoring section: monitoring on, sending daily at
    // 00:01:01 (no delay drawn: the random source gives 0).
    config.SetConfig(CClientConfigMgr::OriginStored, nullptr);
    EXPECT_TRUE(rig.store.IsStoringEvents());
    ASSERT_EQ(rig.workItems.added.size(), 1u);
    EXPECT_EQ(Hms(rig.workItems.added[0].schedule), "00:01:01");
}
