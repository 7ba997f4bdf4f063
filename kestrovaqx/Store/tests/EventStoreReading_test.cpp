#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/tests/EventStoreTestSupport.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"
#include "platform/base/Text.h"

using storetest::EventStoreTest;
using storetest::kNow;
using storetest::Point;
using storetest::SanityText;
using testsupport::ScopedLogCapture;

namespace {

std::string At(const CCommitPoint& point)
{
    return std::to_string(point.GetHighSequenceNumber()) + "@" + std::to_string(point.GetEndTime().Seconds - kNow);
}
std::string At(const CEventRecord& event)
{
    return std::to_string(event.GetSequenceNumber()) + "@" + std::to_string(event.GetTime().Seconds - kNow);
}

class RecordingVisitor : public IEventVisitor {
public:
    void VisitEmptyRange(const CCommitPoint& start, const CEventRecord& event, const CCommitPoint& end) override
    {
        calls.push_back("empty " + At(start) + " " + At(event) + " " + At(end));
    }
    void VisitFirstEvent(const CCommitPoint& start, const CEventRecord& event, const CEventRecord& next) override
    {
        calls.push_back("first " + At(start) + " " + At(event) + " " + At(next));
    }
    void VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next) override
    {
        calls.push_back("event " + At(running) + " " + At(event) + " " + At(next));
    }
    void VisitEnd(const CCommitPoint& running, const CEventRecord& event) override
    {
        calls.push_back("end " + At(running) + " " + At(event));
    }
    std::vector<std::string> calls;
};

class EventStoreReadingTest : public EventStoreTest {
protected:
    // Events 1 and 2 at the start (now), 3 and 4 ten and twenty seconds later;
    // committed 100 seconds after the start.
    CEventStore& FourEvents()
    {
        CEventStore& store = Reopen();
        store.StartStoringEvents(CTimeStamp());
        store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(kNow + 10, 0));
        store.SaveEvent(EventUserIdle, CauseNone, CTimeStamp(kNow + 20, 0));
        store.CommitEventStates(CTimeStamp(kNow + 100, 0));
        return store;
    }
};

} // namespace

TEST_F(EventStoreReadingTest, VisitsCallTheVisitorInOrder)
{
    CEventStore& store = FourEvents();
    const CCommitPoint last = store.LoadCommitPoint(LastCommit);
    struct Case {
        const char* name;
        CCommitPoint from, to;
        std::vector<std::string> calls;
        std::string reached;
    };
    const std::vector<Case> cases = {
        {"no rows: the end point was never advanced", Point(StateRollupCommit, 1, kNow), CCommitPoint(CleanCommit),
         {}, "0@-1767225600"},
        {"one row", Point(StateRollupCommit, 2, kNow), Point(CleanCommit, 2, kNow + 50),
         {"empty 2@0 2@0 2@50"}, "2@0"},
        {"four rows", Point(StateRollupCommit, 1, kNow), last,
         {"first 1@0 1@0 2@0", "event 2@0 2@0 3@10", "event 3@10 3@10 4@20", "end 4@100 4@20"}, "4@100"},
        {"a start that was never advanced takes the first event", CCommitPoint(StateRollupCommit), last,
         {"first 1@0 1@0 2@0", "event 2@0 2@0 3@10", "event 3@10 3@10 4@20", "end 4@100 4@20"}, "4@100"},
        {"a start past the end", Point(StateRollupCommit, 4, kNow + 20), Point(CleanCommit, 2, kNow),
         {}, "4@20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVisitor visitor;
        CCommitPoint from = c.from;
        const CCommitPoint reached = store.VisitEvents(from, c.to, visitor);
        EXPECT_EQ(visitor.calls, c.calls);
        EXPECT_EQ(At(reached), c.reached);
    }

    // Rows gone: a start at its end returns unchanged; otherwise the walk fails.
    store.TruncateEventTable(3);
    RecordingVisitor visitor;
    CCommitPoint from = Point(StateRollupCommit, 2, kNow);
    EXPECT_EQ(At(store.VisitEvents(from, Point(CleanCommit, 2, kNow + 50), visitor)), "2@0");
    CCommitPoint early = Point(StateRollupCommit, 1, kNow);
    EXPECT_EQ(SanityText([&] { store.VisitEvents(early, Point(CleanCommit, 2, kNow), visitor); }),
              "Failed to load the event");
    Peek().Execute(u"DELETE FROM monitor_event WHERE sequence_num = ?", {4});
    CCommitPoint third = Point(StateRollupCommit, 3, kNow + 10);
    EXPECT_EQ(SanityText([&] { store.VisitEvents(third, Point(CleanCommit, 4, kNow + 20), visitor); }),
              "The query did not return the expected number of records.");
    EXPECT_TRUE(visitor.calls.empty());
}

// Each row's columns reach the visitor as stored; an offset the row has none of
// is "not set", not 0, and a value no event can carry stops the walk.
TEST_F(EventStoreReadingTest, TheWalkReadsEveryColumnOfARow)
{
    class EventCollector : public IEventVisitor {
    public:
        void VisitEmptyRange(const CCommitPoint&, const CEventRecord& event, const CCommitPoint&) override
        {
            events.push_back(event);
        }
        void VisitFirstEvent(const CCommitPoint&, const CEventRecord& event, const CEventRecord&) override
        {
            events.push_back(event);
        }
        void VisitEvent(const CCommitPoint&, const CEventRecord& event, const CEventRecord&) override
        {
            events.push_back(event);
        }
        void VisitEnd(const CCommitPoint&, const CEventRecord& event) override { events.push_back(event); }
        std::vector<CEventRecord> events;
    };
    CEventStore& store = FourEvents();
    Peek().Execute(u"UPDATE monitor_event SET utc_offset = NULL WHERE sequence_num = 3");
    Peek().Execute(u"UPDATE monitor_event SET utc_offset = -210, cause = 1000 WHERE sequence_num = 4");
    const CCommitPoint last = store.LoadCommitPoint(LastCommit);

    EventCollector collector;
    CCommitPoint from = Point(StateRollupCommit, 3, kNow + 10);
    store.VisitEvents(from, last, collector);
    ASSERT_EQ(collector.events.size(), 2u);
    const CEventRecord& third = collector.events[0];
    EXPECT_EQ(third.GetSequenceNumber(), 3);
    EXPECT_EQ(third.GetTime(), CTimeStamp(kNow + 10, CTimeStamp::kOffsetNotSet));
    EXPECT_EQ(third.GetEventType(), EventUserActive);
    const CEventRecord& fourth = collector.events[1];
    EXPECT_EQ(fourth.GetTime(), CTimeStamp(kNow + 20, -210));
    EXPECT_EQ(fourth.GetEventType(), EventUserIdle);
    EXPECT_EQ(fourth.GetEventCause(), 1000);

    const std::vector<std::pair<std::u16string, std::string>> spoilt = {
        {u"UPDATE monitor_event SET utc_offset = 1441 WHERE sequence_num = 4", "Stored UTC offset out of range."},
        {u"UPDATE monitor_event SET type = 4294967296 WHERE sequence_num = 4", "Stored value out of range."},
        {u"UPDATE monitor_event SET time = 0 WHERE sequence_num = 4", "Time stamp is invalid."},
    };
    for (const auto& [update, text] : spoilt) {
        SCOPED_TRACE(text);
        Peek().Execute(update);
        CCommitPoint again = Point(StateRollupCommit, 3, kNow + 10);
        EXPECT_EQ(SanityText([&] { store.VisitEvents(again, last, collector); }), text);
        Peek().Execute(u"UPDATE monitor_event SET utc_offset = -210, type = ?, time = ? WHERE sequence_num = 4",
                       {static_cast<std::int32_t>(EventUserIdle), kNow + 20});
    }
}

TEST_F(EventStoreReadingTest, AVisitorMaySaveCommitPointsDuringTheWalk)
{
    // As the uploader does when a batch is full.
    class SavingVisitor : public RecordingVisitor {
    public:
        explicit SavingVisitor(CEventStore& store) : m_store(store) {}
        void VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next) override
        {
            RecordingVisitor::VisitEvent(running, event, next);
            m_store.SaveCommitPointAs(StateRollupCommit, running);
            m_store.SaveException(MakeGeneralErrorException(u"from a visitor"));
        }

    private:
        CEventStore& m_store;
    };
    CEventStore& store = FourEvents();
    SavingVisitor visitor(store);
    CCommitPoint from = Point(StateRollupCommit, 1, kNow);
    store.VisitEvents(from, store.LoadCommitPoint(LastCommit), visitor);
    EXPECT_EQ(visitor.calls.size(), 4u);
    EXPECT_EQ(store.LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber(), 3);
    EXPECT_EQ(store.GetPendingRows().size(), 2u);
}

TEST_F(EventStoreReadingTest, CleanMovesTheReadersPastBadData)
{
    CEventStore& store = Reopen();
    EXPECT_FALSE(store.Clean()); // nothing stored yet
    EXPECT_EQ(Column(u"SELECT COUNT(*) FROM commit_points"), std::vector<std::int64_t>{0});

    store.StartStoringEvents(CTimeStamp());                              // 1, 2 at now
    store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(1167609599, 0)); // 3: dated 2006
    store.SaveEvent(EventUserIdle, CauseNone, CTimeStamp(kNow + 10, 0));    // 4
    store.SaveEvent(EventUserActive, CauseNone, CTimeStamp(kNow + 20, 0));  // 5
    store.CommitEventStates(CTimeStamp(kNow + 30, 0));

    ScopedLogCapture capture;
    EXPECT_TRUE(store.Clean());
    EXPECT_TRUE(capture->Contains(
        "Found bad data while cleaning the Event Store.  This data will not be sent to the server."));
    // Event 2 is older than nothing but younger than its successor, 3 is too old:
    // the readers restart at 4.
    for (std::int32_t id : {StateRollupCommit, UserStateCommit, AllNonUserStateCommit}) {
        EXPECT_EQ(At(store.LoadCommitPoint(id)), "4@10");
    }
    EXPECT_EQ(At(store.LoadCommitPoint(CleanCommit)), "5@30");
    const auto pending = store.GetPendingRows();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].type, ExcOutOfSequenceEvents);
    EXPECT_EQ(plat::Utf16ToUtf8(pending[0].description),
              "found out of sequence events in the event store. removing records from 0 to 4");

    RecordingVisitor reader;
    CCommitPoint from = store.LoadCommitPoint(StateRollupCommit);
    store.VisitCleanEvents(from, reader);
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"first 4@10 4@10 5@20", "end 5@30 5@20"}));

    // Checked already: nothing new is bad, only CleanCommit moves.
    store.SaveEvent(EventUserIdle, CauseNone, CTimeStamp(kNow + 40, 0));
    store.CommitEventStates(CTimeStamp(kNow + 50, 0));
    EXPECT_FALSE(store.Clean());
    EXPECT_EQ(At(store.LoadCommitPoint(CleanCommit)), "6@50");
    EXPECT_EQ(At(store.LoadCommitPoint(UserStateCommit)), "4@10");
}

TEST_F(EventStoreReadingTest, MovesNeedAnAdvancedLastCommit)
{
    CEventStore& store = Reopen();
    store.MoveTransitionCommitPoints();
    store.MoveStateRollupCommitPoint();
    EXPECT_EQ(Column(u"SELECT COUNT(*) FROM commit_points"), std::vector<std::int64_t>{0});

    FourEvents();
    Store().MoveTransitionCommitPoints();
    EXPECT_EQ(At(Store().LoadCommitPoint(UserStateCommit)), "4@100");
    EXPECT_EQ(Store().LoadCommitPoint(UserStateCommit).GetStateValue(StateTypeUser), StateUserIdle);
    EXPECT_EQ(At(Store().LoadCommitPoint(AllNonUserStateCommit)), "4@100");
    EXPECT_EQ(Store().LoadCommitPoint(StateRollupCommit).GetHighSequenceNumber(), 0);
    Store().MoveStateRollupCommitPoint();
    EXPECT_EQ(At(Store().LoadCommitPoint(StateRollupCommit)), "4@100");
}

TEST_F(EventStoreReadingTest, OpenTruncatesAtTheEventAndExceptionLimits)
{
    Reopen();
    m_store.reset();
    // Events 90001 to 600000 (510000 of them), exceptions 4999 to 80000 (75002).
    CSQLiteDB& db = Peek();
    db.Execute(u"BEGIN TRANSACTION");
    CSQLiteRecordSet event = db.Prepare(u"INSERT INTO monitor_event VALUES ( ?, ?, 0, 200, 20000 )");
    for (std::int64_t n = 90001; n <= 600000; ++n) {
        event.Reset();
        event.BindInt64(1, n);
        event.BindInt64(2, kNow - 1000);
        event.Execute();
    }
    CSQLiteRecordSet exception = db.Prepare(u"INSERT INTO exception_new VALUES ( ?, ?, ?, 0, ?, 11 )");
    for (std::int64_t n = 4999; n <= 80000; ++n) {
        exception.Reset();
        exception.BindInt64(1, n);
        exception.BindText(2, u"bulk");
        exception.BindInt64(3, kNow - 1000);
        exception.BindText(4, u"");
        exception.Execute();
    }
    db.Execute(u"INSERT INTO commit_points VALUES ( 'LastCommit', 600000, ?, 0 )", {kNow});
    db.Execute(u"COMMIT TRANSACTION");

    ScopedLogCapture capture;
    CEventStore& store = Reopen();
    EXPECT_TRUE(capture->Contains("Number of events reached upper bound"));
    EXPECT_TRUE(capture->Contains("Number of exceptions reached upper bound"));
    EXPECT_EQ(store.GetNumEvents(), 500001);
    EXPECT_EQ(Column(u"SELECT MIN(sequence_num) FROM monitor_event"), std::vector<std::int64_t>{100000});
    EXPECT_EQ(store.GetNumExceptions(), 75001);
    EXPECT_EQ(Column(u"SELECT MIN(sequence_num) FROM exception_new"), std::vector<std::int64_t>{5000});
    EXPECT_EQ(store.GetLastExceptionSeqNum(), 80000);
}

TEST_F(EventStoreReadingTest, OldRowsGoOnceADayEvenWithoutClean)
{
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    store.CommitEventStates(CTimeStamp());
    const std::int64_t yearAgo = kNow - CEventStore::kOneYearSeconds;
    Peek().Execute(u"INSERT INTO monitor_event VALUES ( 900, ?, 0, 200, 20000 )", {yearAgo - 10});
    Peek().Execute(u"INSERT INTO exception_new VALUES ( NULL, 'old', ?, 0, '', 11 )", {yearAgo - 10});

    m_clock.AdvanceSeconds(3600);
    store.CommitEventStates(CTimeStamp());
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2, 900})); // tested at open, not again yet

    m_clock.AdvanceSeconds(86400);
    store.CommitEventStates(CTimeStamp());
    EXPECT_EQ(EventNumbers(), (std::vector<std::int64_t>{1, 2}));
    // No ExceptionCommit stored: its end time is 0 and no exception is old.
    EXPECT_EQ(store.GetNumExceptions(), 1);
    store.SaveCommitPointAs(ExceptionCommit, Point(ExceptionCommit, 1, kNow));
    store.TruncateExceptionTableByDate();
    EXPECT_EQ(store.GetNumExceptions(), 0);
}

TEST_F(EventStoreReadingTest, CountsAndTruncationsNeedAnOpenStore)
{
    CEventStore closed(&m_clock);
    EXPECT_EQ(SanityText([&] { closed.GetNumEvents(); }), "The event store has not been intialized.");
    EXPECT_EQ(SanityText([&] { closed.TruncateIfNeeded(); }), "The event store has not been intialized.");
    RecordingVisitor visitor;
    CCommitPoint from = Point(StateRollupCommit, 1, kNow);
    EXPECT_EQ(SanityText([&] { closed.VisitEvents(from, Point(CleanCommit, 2, kNow), visitor); }),
              "The database has not been opened.");
}
