#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/tests/EventStoreTestSupport.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"
#include "platform/base/HangGuard.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"

using storetest::Describe;
using storetest::EventStoreTest;
using storetest::kNow;
using storetest::SanityText;
using testsupport::ScopedLogCapture;

namespace {

class ExceptionCollector : public IExceptionVisitor {
public:
    void Visit(const CCommitPoint& point, const CExceptionRecord& record) override
    {
        records.push_back(record);
        points.push_back(point);
    }
    std::vector<CExceptionRecord> records;
    std::vector<CCommitPoint> points;
};

// A step of the commit fails with an I/O error of SQLite.
struct InjectedFailure {
    explicit InjectedFailure(int failAtCall) : failAt(failAtCall) {}
    int failAt;
    int calls = 0;
    std::vector<std::string> steps;
    void operator()(std::string_view step)
    {
        steps.emplace_back(step);
        if (calls++ == failAt) ThrowSQLiteError(QX_HERE, 10 /* SQLITE_IOERR */, "injected");
    }
};

} // namespace

TEST_F(EventStoreTest, NewFileStartsNumberingAtOne)
{
    // Nothing is queued before storage starts, even on a store that is not open.
    CEventStore closed(&m_clock);
    closed.SaveEvent(EventUserActive, CauseNone, CTimeStamp());
    EXPECT_TRUE(closed.GetPendingRows().empty());
    EXPECT_EQ(SanityText([&] { closed.SaveException(MakeGeneralErrorException(u"x")); }),
              "The event store has not been intialized.");
    EXPECT_EQ(SanityText([&] { closed.CommitEventStates(CTimeStamp()); }), "The event store has not been intialized.");

    CEventStore& store = Reopen();
    struct stat info;
    ASSERT_EQ(::stat(FilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Column(u"SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('monitor_event', "
                     u"'commit_points', 'last_known_states', 'exception_new')"),
              std::vector<std::int64_t>{4});
    EXPECT_EQ(store.GetLastCommitPoint().GetHighSequenceNumber(), 0);

    store.StartStoringEvents(CTimeStamp());
    ASSERT_FALSE(store.GetPendingRows().empty());
    EXPECT_EQ(store.GetPendingRows()[0].sequenceNumber, 1);

    ScopedLogCapture capture;
    store.StartStoringEvents(CTimeStamp());
    EXPECT_TRUE(capture->Contains("Redundant call to StartStoreEvents."));
    EXPECT_EQ(store.GetPendingRows().size(), 2u); // event 3 and the power event, once
}

TEST_F(EventStoreTest, StorageStartQueuesTheCatchUpEvents)
{
    struct Case {
        const char* name;
        std::int64_t upTime, processAge;
        std::int32_t lastCpu; // StateUnknown: a new file
        std::int64_t lastEndAgo;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"fresh boot after a run that left the machine on", 100, 50, StateOn, 1000,
         {"event 101 cause 20000 at -1000", "exception 4 at -1000", "event 100 cause 20000 at -100",
          "event 1 cause 20000 at -50", "event 3 cause 20000 at 0", "event 402 cause 20000 at 0"}},
        {"fresh boot after hibernation that never resumed", 100, 400, StateHibernate, 3000,
         {"event 101 cause 20000 at -3000", "exception 3 at -3000", "event 100 cause 20000 at -100",
          "event 3 cause 20000 at 0", "event 402 cause 20000 at 0"}},
        {"service restart two hours after boot, last state Suspend", 7200, 100, StateSuspend, 500,
         {"event 4 cause 2002 at -500", "exception 3 at -500", "event 1 cause 20000 at -100",
          "event 3 cause 20000 at 0", "event 402 cause 20000 at 0"}},
        {"the store ended after this process started: the service crashed", 7200, 100, StateOn, 50,
         {"event 4 cause 2002 at -50", "exception 17 at -50", "event 3 cause 20000 at 0",
          "event 402 cause 20000 at 0"}},
        {"the store ended after the boot: no fresh boot", 100, 400, StateOn, 50,
         {"event 4 cause 2002 at -50", "exception 17 at -50", "event 3 cause 20000 at 0",
          "event 402 cause 20000 at 0"}},
        {"clean stop before a fresh boot", 100, 100, StateOff, 5000,
         {"event 100 cause 20000 at -100", "event 1 cause 20000 at -100", "event 3 cause 20000 at 0",
          "event 402 cause 20000 at 0"}},
        {"new file, old boot and process", 7200, 400, StateUnknown, 0,
         {"event 3 cause 20000 at 0", "event 402 cause 20000 at 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_root.Join("Data"));
        Reopen();
        if (c.lastCpu != StateUnknown) {
            CCommitPoint last(LastCommit);
            last.SetHighSequenceNumber(10);
            last.SetEndTime(CTimeStamp(kNow - c.lastEndAgo, 0));
            last.UpdateSystemState(CSystemState(StateTypeCPU, c.lastCpu, 9, CTimeStamp(kNow - c.lastEndAgo - 10, 0)));
            Store().SaveCommitPoint(last);
        }
        CEventStore& store = Reopen();
        m_clock.SetSinceBoot(c.upTime * plat::kTicksPerSecond);
        m_clock.SetProcessAge(c.processAge * plat::kTicksPerSecond);
        store.StartStoringEvents(CTimeStamp());
        const auto rows = store.GetPendingRows();
        EXPECT_EQ(Describe(rows), c.expected);
        ASSERT_FALSE(rows.empty());
        const std::int64_t firstNumber = c.lastCpu == StateUnknown ? 1 : 11;
        std::int64_t expectedNumber = firstNumber;
        for (const auto& row : rows) {
            if (row.kind == CEventStore::PendingRow::Kind::Event) {
                EXPECT_EQ(row.sequenceNumber, expectedNumber++);
            }
        }
        EXPECT_TRUE(store.IsStoringEvents());
    }
}

TEST_F(EventStoreTest, StopQueuesTheStopEventsAndEndsStorage)
{
    const std::vector<std::pair<std::int32_t, std::vector<std::string>>> cases = {
        {CauseServiceStop, {"event 4 cause 2003 at 5", "event 2 cause 20000 at 5"}},
        {CauseMachineShutdown, {"event 4 cause 2001 at 5", "event 101 cause 20000 at 5"}},
        {CauseNone, {"event 4 cause 20000 at 5"}},
    };
    for (const auto& [cause, expected] : cases) {
        SCOPED_TRACE(cause);
        CEventStore& store = Reopen();
        store.StartStoringEvents(CTimeStamp());
        store.CommitEventStates(CTimeStamp());
        store.StopStoringEvents(cause, CTimeStamp(kNow + 5, 0));
        EXPECT_EQ(Describe(store.GetPendingRows()), expected);
        EXPECT_FALSE(store.IsStoringEvents());
        store.SaveEvent(EventUserActive, CauseNone, CTimeStamp());
        EXPECT_EQ(store.GetPendingRows().size(), expected.size());
    }
}

TEST_F(EventStoreTest, AStartThatFailsIsLoggedAndStopsStorage)
{
    CEventStore& store = Reopen();
    m_powerError = ERROR_NOT_READY;
    ScopedLogCapture capture;
    store.StartStoringEvents(CTimeStamp());
    EXPECT_TRUE(capture->Contains("Failed to start event storage."));
    EXPECT_TRUE(capture->Contains("Error in GetSystemPowerStatus"));
    EXPECT_FALSE(store.IsStoringEvents());
    EXPECT_EQ(Describe(store.GetPendingRows()).back(), "event 4 cause 20000 at 0");

    // Not open at all: the stop cannot be recorded either, and nothing is thrown.
    CEventStore closed(&m_clock);
    closed.StartStoringEvents(CTimeStamp());
    EXPECT_FALSE(closed.IsStoringEvents());
}

TEST_F(EventStoreTest, PowerSourceEventFollowsThePowerStatus)
{
    struct Case {
        BYTE ac, flag;
        std::int32_t event; // -1: none
    };
    const std::vector<Case> cases = {
        {AC_LINE_OFFLINE, BATTERY_FLAG_LOW, EventOnBattery},
        {AC_LINE_ONLINE, BATTERY_FLAG_CHARGING | BATTERY_FLAG_HIGH, EventACCharging},
        {AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, EventACNoBattery},
        {AC_LINE_ONLINE, BATTERY_FLAG_HIGH, EventACCharged},
        {AC_LINE_ONLINE, 0, EventACCharged},
        {AC_LINE_UNKNOWN, BATTERY_FLAG_UNKNOWN, EventPowerSourceUnknown},
        {7, 0, -1},
    };
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        m_power.ACLineStatus = c.ac;
        m_power.BatteryFlag = c.flag;
        store.RecordPowerSourceEvent();
        const auto rows = store.GetPendingRows();
        if (c.event < 0) {
            EXPECT_TRUE(rows.empty());
        } else {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].type, c.event);
            EXPECT_EQ(rows[0].cause, CauseNone);
        }
        store.CommitEventStates(CTimeStamp());
    }

    m_powerError = ERROR_NOT_READY;
    try {
        store.RecordPowerSourceEvent();
        ADD_FAILURE() << "no exception";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), ERROR_NOT_READY);
    }
    // A failure without an error code is no failure to report.
    CEventStore quiet(&m_clock, [](SYSTEM_POWER_STATUS*) { return false; });
    quiet.RecordPowerSourceEvent();
}

TEST_F(EventStoreTest, CommitWritesTheBatchAndLastCommitTogether)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    CExceptionRecord odd(ExcGeneralError, u"o'brien", std::u16string(u"it's a\0b; DROP TABLE x", 22));
    store.SaveException(odd);
    EXPECT_EQ(odd.GetTime().Seconds, kNow); // the caller's record is stamped
    store.SaveException(MakeGeneralErrorException(std::u16string(300, u'x')));
    store.CommitEventStates(CTimeStamp(kNow + 30, 0));

    EXPECT_TRUE(store.GetPendingRows().empty());
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2}));
    const CCommitPoint last = Reopen().GetLastCommitPoint();
    EXPECT_EQ(last.GetHighSequenceNumber(), 2);
    EXPECT_EQ(last.GetEndTime().Seconds, kNow + 30);
    EXPECT_EQ(last.GetStateValue(StateTypeCPU), StateOn);
    EXPECT_EQ(last.GetStateValue(StateTypePower), StatePowerAdapterNoBattery);

    ExceptionCollector collector;
    const CCommitPoint reached = Store().VisitExceptions(CCommitPoint(ExceptionCommit), collector);
    ASSERT_EQ(collector.records.size(), 2u);
    EXPECT_EQ(collector.records[0].GetDescription(), std::u16string(u"it's a\0b; DROP TABLE x", 22));
    EXPECT_EQ(collector.records[0].GetUser(), u"o'brien");
    EXPECT_EQ(collector.records[0].GetEventCause(), ExcGeneralError);
    EXPECT_EQ(collector.records[1].GetDescription(), std::u16string(127, u'x'));
    EXPECT_EQ(collector.points[0].GetHighSequenceNumber(), 1);
    EXPECT_EQ(reached.GetHighSequenceNumber(), 2);
    EXPECT_EQ(reached.GetEndTime().Seconds, kNow);

    // Past the last exception: nothing more, the point unchanged.
    ExceptionCollector none;
    EXPECT_EQ(Store().VisitExceptions(reached, none).GetHighSequenceNumber(), 2);
    EXPECT_TRUE(none.records.empty());
}

// The monitor commits every minute whether or not anything happened: LastCommit's
// end is how long the machine is known to have run, so a restart after a quiet
// spell must not find it at the last event.
TEST_F(EventStoreTest, ACommitWithoutNewEventsStillMovesLastCommitsEnd)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp(kNow + 30, 0));
    const std::int64_t events = store.GetLastCommitPoint().GetHighSequenceNumber();
    ASSERT_GT(events, 0);

    store.SaveException(MakeGeneralErrorException(u"not an event"));
    store.CommitEventStates(CTimeStamp(kNow + 90, 60));
    EXPECT_EQ(store.GetLastCommitPoint().GetEndTime(), CTimeStamp(kNow + 90, 60));
    m_clock.AdvanceSeconds(150);
    store.CommitEventStates(CTimeStamp()); // no time given: now
    EXPECT_EQ(store.GetLastCommitPoint().GetEndTime().Seconds, kNow + 150);

    const CCommitPoint reopened = Reopen().GetLastCommitPoint();
    EXPECT_EQ(reopened.GetHighSequenceNumber(), events);
    EXPECT_EQ(reopened.GetEndTime().Seconds, kNow + 150);
    EXPECT_EQ(reopened.GetStateValue(StateTypeCPU), StateOn);
    EXPECT_EQ(Store().LoadCommitPoint(LastCommit).GetEndTime().Seconds, kNow + 150);
}

TEST_F(EventStoreTest, AFailureAtAnyStepOfACommitChangesNothing)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp());
    store.SaveEvent(EventUserActive, CauseUserInput, CTimeStamp(kNow + 10, 0));
    store.SaveException(MakeGeneralErrorException(u"pending"));
    store.SaveEvent(EventDisplayOff, CauseNone, CTimeStamp(kNow + 20, 0));
    const auto pending = Describe(store.GetPendingRows());
    const std::string before = FileBytes();
    const CCommitPoint storedBefore = store.LoadCommitPoint(LastCommit);

    std::vector<std::string> steps;
    int failAt = 0;
    for (;; ++failAt) {
        InjectedFailure failure{failAt};
        store.SetFaultHookForTesting(std::ref(failure));
        bool failed = false;
        try {
            store.CommitEventStates(CTimeStamp(kNow + 60, 0));
        } catch (const CSQLLiteException&) {
            failed = true;
        }
        store.SetFaultHookForTesting({});
        if (!failed) {
            steps = failure.steps;
            break;
        }
        SCOPED_TRACE(failure.steps.back());
        EXPECT_EQ(FileBytes(), before);
        EXPECT_FALSE(std::filesystem::exists(FilePath() + "-journal"));
        EXPECT_EQ(Describe(store.GetPendingRows()), pending);
        EXPECT_EQ(store.LoadCommitPoint(LastCommit).GetHighSequenceNumber(), storedBefore.GetHighSequenceNumber());
        ASSERT_LT(failAt, 100);
    }
    // begin, three inserts, the savepoint, the point, its delete, five states,
    // the release and the commit: every one of them was made to fail once.
    EXPECT_EQ(failAt, 14);
    EXPECT_EQ(steps.front(), "begin");
    EXPECT_EQ(steps.back(), "commit");
    EXPECT_TRUE(store.GetPendingRows().empty());
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(Column(u"SELECT COUNT(*) FROM exception_new"), std::vector<std::int64_t>{1});
    EXPECT_EQ(store.LoadCommitPoint(LastCommit).GetHighSequenceNumber(), 4);
}

TEST_F(EventStoreTest, SaversDoNotWaitForACommitInProgress)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    std::mutex lock;
    std::condition_variable saved;
    bool done = false;
    bool savedDuringCommit = false;
    std::thread saver;
    store.SetFaultHookForTesting([&](std::string_view step) {
        if (step != "insert" || saver.joinable()) return;
        // The commit holds the database lock and is writing: a saver on another
        // thread must get through all the same.
        saver = std::thread([&] {
            store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(kNow + 1, 0));
            std::lock_guard<std::mutex> guard(lock);
            done = true;
            saved.notify_all();
        });
        std::unique_lock<std::mutex> guard(lock);
        savedDuringCommit = saved.wait_for(guard, plat::testing::kHangGuard, [&] { return done; });
    });
    store.CommitEventStates(CTimeStamp());
    saver.join();
    store.SetFaultHookForTesting({});
    EXPECT_TRUE(savedDuringCommit);
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(store.GetPendingRows().size(), 1u);
    EXPECT_EQ(store.GetPendingRows()[0].sequenceNumber, 3);
    store.CommitEventStates(CTimeStamp());
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(EventStoreTest, APoisonedRowIsDroppedWhileTheOthersCommit)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp()); // events 1 and 2
    for (int i = 0; i < 3; ++i) store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(kNow + i, 0));
    store.SaveException(MakeGeneralErrorException(u"after the poison"));
    // Number 4 is taken in the file already: its insert breaks the primary key.
    Peek().Execute(u"INSERT INTO monitor_event VALUES ( 4, 1, NULL, 200, 20000 )", {});

    ScopedLogCapture capture;
    store.CommitEventStates(CTimeStamp());
    EXPECT_TRUE(capture->Contains("Dropping event 4 (type 200, cause 20000) that the event store refuses"));
    EXPECT_TRUE(store.GetPendingRows().empty());
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Column(u"SELECT time FROM monitor_event WHERE sequence_num = 4"), std::vector<std::int64_t>{1});
    EXPECT_EQ(Column(u"SELECT COUNT(*) FROM exception_new"), std::vector<std::int64_t>{1});
    EXPECT_EQ(store.LoadCommitPoint(LastCommit).GetHighSequenceNumber(), 5);

    // Later commits are not blocked.
    store.SaveEvent(EventUserIdle, CauseNone, CTimeStamp());
    store.CommitEventStates(CTimeStamp());
    EXPECT_EQ(EventNumbers().back(), 6);
}

// The sqlite3 shell on the live store holds a read transaction while the service
// stops: the stop's commit waits for it, and one that times out keeps its rows
// queued (and says so) for the next commit.
TEST_F(EventStoreTest, AReaderAtStopDelaysTheCommitButLosesNoEvent)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp());
    const std::size_t committed = EventNumbers().size();
    auto holdReadTransaction = [this] {
        Peek().Execute(u"BEGIN");
        Column(u"SELECT count(*) FROM monitor_event");
    };

    // The reader lets go once the commit waits for it.
    holdReadTransaction();
    int waits = 0;
    store.SetBusyForTesting(CSQLiteDB::kBusyTimeout, [&](int attempt) {
        if (waits++ == 0) Peek().Execute(u"COMMIT");
        (void)attempt;
    });
    store.StopStoringEvents(CauseServiceStop, CTimeStamp());
    ASSERT_NO_THROW(store.CommitEventStates(CTimeStamp()));
    EXPECT_GE(waits, 1);
    EXPECT_EQ(EventNumbers().size(), committed + 2);
    EXPECT_TRUE(store.GetPendingRows().empty());

    // The reader stays past the wait: the rows stay queued and are written next time.
    Reopen();
    Store().StartStoringEvents(CTimeStamp());
    Store().CommitEventStates(CTimeStamp());
    const std::size_t before = EventNumbers().size();
    holdReadTransaction();
    ScopedLogCapture capture;
    Store().SetBusyForTesting(std::chrono::milliseconds(20), nullptr);
    Store().StopStoringEvents(CauseServiceStop, CTimeStamp());
    EXPECT_THROW(Store().CommitEventStates(CTimeStamp()), CSQLLiteException);
    EXPECT_EQ(Store().GetPendingRows().size(), 2u);
    EXPECT_TRUE(capture->Contains("could not commit 2 queued rows; they stay queued"));
    Peek().Execute(u"COMMIT");
    ASSERT_NO_THROW(Store().CommitEventStates(CTimeStamp()));
    EXPECT_EQ(EventNumbers().size(), before + 2);
}

TEST_F(EventStoreTest, TheQueueIsBoundedWhileCommitsFail)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp());
    ScopedLogCapture capture;
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < CEventStore::kMaxPendingRows + extra; ++i) {
        store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(kNow, 0));
    }
    const auto rows = store.GetPendingRows();
    ASSERT_EQ(rows.size(), CEventStore::kMaxPendingRows);
    EXPECT_EQ(rows.front().sequenceNumber, 3 + static_cast<std::int64_t>(extra)); // 1 and 2 are committed
    EXPECT_TRUE(capture->Contains("1 of the oldest rows have been dropped"));
}

TEST_F(EventStoreTest, AnUnreadableFileIsSetAsideAndANewStoreCreated)
{
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"not a database", [this] { std::ofstream(FilePath(), std::ios::binary) << std::string(4096, 'z'); }},
        {"a stored commit point that fails its test",
         [this] {
             Reopen();
             m_store.reset();
             Peek().Execute(u"INSERT INTO commit_points VALUES ( 'UserStateCommit', 0, 0, NULL )", {});
             m_peek.Close();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_root.Join("Data"));
        std::filesystem::create_directories(m_root.Join("Data"));
        c.spoil();
        const std::string spoiled = FileBytes();

        ScopedLogCapture capture;
        CEventStore& store = Reopen();
        const std::string aside = FilePath() + ".corrupt-20260101-000000";
        ASSERT_TRUE(std::filesystem::exists(aside));
        EXPECT_EQ(std::filesystem::file_size(aside), spoiled.size());
        EXPECT_TRUE(capture->Contains("was renamed to EventStore.dat.corrupt-20260101-000000"));
        const auto rows = store.GetPendingRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].type, ExcGeneralError);
        EXPECT_NE(plat::Utf16ToUtf8(rows[0].description).find("EventStore.dat.corrupt-20260101-000000"),
                  std::string::npos);

        store.StartStoringEvents(CTimeStamp());
        store.CommitEventStates(CTimeStamp());
        EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2}));
        m_peek.Close();
    }
}

// Drops this thread's power to bypass file permissions (root's, in CI), so a
// mode the test sets is obeyed; the permitted set keeps it for the restore.
class ScopedNoPermissionOverride {
public:
    ScopedNoPermissionOverride()
    {
        m_ok = ::syscall(SYS_capget, &m_header, m_saved) == 0;
        if (!m_ok) return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_ok = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~ScopedNoPermissionOverride()
    {
        if (m_ok) ::syscall(SYS_capset, &m_header, m_saved);
    }
    bool Ok() const { return m_ok; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};

// Descriptors taken until none is left, given back on destruction.
class ScopedNoDescriptors {
public:
    ScopedNoDescriptors()
    {
        for (int fd; (fd = ::dup(0)) >= 0;) m_fds.push_back(fd);
    }
    ~ScopedNoDescriptors()
    {
        for (int fd : m_fds) ::close(fd);
    }

private:
    std::vector<int> m_fds;
};

TEST_F(EventStoreTest, AStoreThatCannotBeOpenedRaisesAndStaysWhereItIs)
{
    {
        CEventStore& store = Reopen();
        store.StartStoringEvents(CTimeStamp());
        store.CommitEventStates(CTimeStamp());
        m_store.reset();
    }
    const std::string before = FileBytes();
    ASSERT_FALSE(before.empty());

    struct Case {
        const char* name;
        std::function<void()> open;
    };
    std::vector<Case> cases;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks need descriptors (they test memory through a
    // pipe), so this case runs in the plain build only.
    cases.push_back({"no descriptor left", [this] {
                         ScopedNoDescriptors none;
                         Reopen();
                     }});
#endif
    cases.insert(cases.end(), {
        {"permission denied",
         [this] {
             ASSERT_EQ(::chmod(FilePath().c_str(), 0), 0);
             ScopedNoPermissionOverride limited;
             ASSERT_TRUE(limited.Ok());
             Reopen();
         }},
        {"folder unreadable",
         [this] {
             ASSERT_EQ(::chmod(m_root.Join("Data").c_str(), 0), 0);
             ScopedNoPermissionOverride limited;
             ASSERT_TRUE(limited.Ok());
             Reopen();
         }},
    });
    // Only root can give a file away.
    if (::geteuid() == 0) {
        cases.push_back({"owned by another user", [this] {
                             ASSERT_TRUE(plat::testing::HostileFiles::GiveToAnotherUser(FilePath()));
                             ScopedLogCapture capture;
                             EXPECT_THROW(Reopen(), COSException);
                             EXPECT_TRUE(capture->Contains(FilePath() + ": it is not owned by root or by the service's user"));
                             struct stat st {};
                             ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
                             EXPECT_EQ(st.st_mode & 0777, 0666u) << "the refused file's mode was changed";
                             throw COSException(static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ANY_THROW(c.open());
        ::chmod(m_root.Join("Data").c_str(), 0700);
        if (::geteuid() == 0) ::chown(FilePath().c_str(), 0, 0);
        ::chmod(FilePath().c_str(), 0600);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_root.Join("Data"))) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"EventStore.dat"});
        EXPECT_TRUE(FileBytes() == before) << "the store's bytes changed";
    }
    // Once the cause is gone the history is all there.
    Reopen();
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(EventStoreTest, AHostileFileInPlaceOfTheStoreOrItsJournalIsRefused)
{
    for (const char* suffix : {"", "-journal"}) {
        for (const plat::testing::Hostile hostileKind : plat::testing::kHostileButSize) {
            SCOPED_TRACE(std::string(plat::testing::HostileName(hostileKind)) + " as EventStore.dat" + suffix);
            std::filesystem::remove_all(m_root.Join("Data"));
            std::filesystem::create_directories(m_root.Join("Data"));
            plat::testing::HostileFiles target;
            const std::string path = FilePath() + suffix;
            target.Put(path, hostileKind);

            ScopedLogCapture capture;
            EXPECT_THROW(Reopen(), COSException);
            EXPECT_FALSE(Store().IsOpen());
            // The log names the file and the cause.
            const char* cause = hostileKind == plat::testing::Hostile::Fifo ||
                                        hostileKind == plat::testing::Hostile::Folder
                                    ? "it is not a regular file"
                                    : "it is a symbolic link";
            EXPECT_TRUE(capture->Contains(path)) << path;
            EXPECT_TRUE(capture->Contains(cause)) << cause;
            // Refused, not judged unsound: nothing set aside, nothing created.
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(m_root.Join("Data"))) {
                names.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(names, std::vector<std::string>{"EventStore.dat" + std::string(suffix)});
            EXPECT_TRUE(target.OutsideUntouched());
        }
    }
}

// The other process of the test below: it commits two events, then dies in the
// middle of the next commit. Started by the test, never on its own; it writes
// into the test's root and has none of its own.
class EventStoreWriter : public storetest::EventStoreWorld {};

TEST_F(EventStoreWriter, DISABLED_DiesMidCommit)
{
    const char* folder = std::getenv("EVENTSTORE_TEST_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "started by AWriterKilledBeforeCommitLeavesOnlyCommittedRows";
    const std::unique_ptr<CEventStore> owned = MakeStore();
    CEventStore& store = *owned;
    store.Open(FromUtf8(folder), CEventStore::kFileName);
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp());
    for (int i = 0; i < 20000; ++i) store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(kNow + 1, 0));
    store.SaveException(MakeGeneralErrorException(u"never committed"));
    store.SetFaultHookForTesting([](std::string_view step) {
        if (step == "commit") ::_exit(42);
    });
    store.CommitEventStates(CTimeStamp());
    ::_exit(1);
}

TEST_F(EventStoreTest, AWriterKilledBeforeCommitLeavesOnlyCommittedRows)
{
    // Another process (this program again, through posix_spawn), never a fork of
    // this threaded one. It dies without a destructor run: what it made in its
    // temporary folder would stay there.
    const std::string temporary = m_root.Join("tmp");
    std::filesystem::create_directory(temporary);
    const pid_t writer = plat::testing::StartTestInOtherProcess(
        "EventStoreWriter.DISABLED_DiesMidCommit",
        std::vector<std::string>{"EVENTSTORE_TEST_FOLDER=" + m_root.Join("Data"), "TMPDIR=" + temporary});
    EXPECT_EQ(plat::testing::WaitForTestProcess(writer), 42);
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    // The dead writer left its rollback journal behind: the next open plays it back.
    EXPECT_TRUE(std::filesystem::exists(FilePath() + "-journal"));

    CEventStore& store = Reopen();
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(Column(u"SELECT COUNT(*) FROM exception_new"), std::vector<std::int64_t>{0});
    EXPECT_EQ(store.GetLastCommitPoint().GetHighSequenceNumber(), 2);
    store.StartStoringEvents(CTimeStamp());
    EXPECT_EQ(store.GetPendingRows().at(0).sequenceNumber, 3);
}

TEST_F(EventStoreTest, CommitPointsAreSavedWholeAndOnlyForward)
{
    CEventStore& store = Reopen();
    CCommitPoint never(UserStateCommit);
    EXPECT_EQ(SanityText([&] { store.SaveCommitPoint(never); }), "Invalid commit point");
    EXPECT_EQ(Column(u"SELECT COUNT(*) FROM commit_points"), std::vector<std::int64_t>{0});

    CCommitPoint point(StateRollupCommit);
    point.SetHighSequenceNumber(50);
    point.SetEndTime(CTimeStamp(kNow, 0));
    point.UpdateSystemState(CSystemState(StateTypeDisplay, StateOff, 40, CTimeStamp(kNow - 5, 0)));
    store.SaveCommitPoint(point);

    // The third statement of the next save fails: the stored point keeps its states.
    CCommitPoint moved(point);
    moved.SetHighSequenceNumber(60);
    moved.UpdateSystemState(CSystemState(StateTypeDisplay, StateOn, 55, CTimeStamp(kNow, 0)));
    InjectedFailure failure{3};
    store.SetFaultHookForTesting(std::ref(failure));
    EXPECT_THROW(store.SaveCommitPoint(moved), CSQLLiteException);
    store.SetFaultHookForTesting({});
    CCommitPoint stored = store.LoadCommitPoint(StateRollupCommit);
    EXPECT_EQ(stored.GetHighSequenceNumber(), 50);
    EXPECT_EQ(stored.GetState(StateTypeDisplay), CSystemState(StateTypeDisplay, StateOff, 40, CTimeStamp(kNow - 5, 0)));
    EXPECT_EQ(stored.GetStates().size(), 3u);

    // Behind the stored point: logged, not saved.
    CCommitPoint behind(point);
    behind.SetHighSequenceNumber(45);
    ScopedLogCapture capture;
    store.SaveCommitPoint(behind);
    EXPECT_TRUE(capture->Contains("Not moving the commit point StateRollupCommit back from 50 to 45."));
    EXPECT_EQ(store.LoadCommitPoint(u"StateRollupCommit").GetHighSequenceNumber(), 50);
    EXPECT_EQ(SanityText([&] { store.LoadCommitPoint(u"NoSuchCommit"); }), "Unexpected commit point.");
}
