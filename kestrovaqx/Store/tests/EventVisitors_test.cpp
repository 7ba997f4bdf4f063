#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/CleanerVisitor.h"
#include "kestrovaqx/Store/LegacyUserVisitor.h"
#include "kestrovaqx/Store/StateTransitionVisitor.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"
#include "platform/base/Clock.h"

using storetest::Point;
using storetest::SanityText;

namespace {

constexpr std::int64_t kT0 = 1700000000;

CEventRecord Event(std::int32_t type, std::int64_t sequence, std::int64_t seconds, std::int32_t cause = CauseNone)
{
    CEventRecord event(type, cause, CTimeStamp(seconds, 0));
    event.SetSequenceNumber(sequence);
    return event;
}

class RecordingUserVisitor : public CLegacyUserVisitor {
public:
    void OnUserRecord(const Version4UserRecord& record, const CCommitPoint& point) override
    {
        records.push_back(record);
        points.push_back(point);
    }
    std::vector<Version4UserRecord> records;
    std::vector<CCommitPoint> points;
};

Version4UserRecord Span(std::int64_t start, std::int64_t end, std::int32_t state)
{
    return Version4UserRecord{plat::FileTimeFromUnixSeconds(start), plat::FileTimeFromUnixSeconds(end), state};
}

} // namespace

TEST(CleanerVisitor, RefusesEventsBefore2007AndOutOfOrder)
{
    const CCommitPoint clean = Point(CleanCommit, 10, kT0);
    const CCommitPoint last = Point(LastCommit, 20, kT0 + 1000);
    struct Case {
        const char* name;
        CEventRecord event;
        bool bad;
    };
    // VisitEmptyRange applies only the common tests.
    const std::vector<Case> cases = {
        {"2006-12-31 23:59:59", Event(EventUserIdle, 12, 1167609599), true},
        {"2007-01-01 00:00:00", Event(EventUserIdle, 12, 1167609600), false},
        {"before the clean point", Event(EventUserIdle, 9, kT0), true},
        {"after the last point's number", Event(EventUserIdle, 21, kT0), true},
        {"after the last point's time", Event(EventUserIdle, 12, kT0 + 1001), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCleanerVisitor cleaner(clean, last);
        cleaner.VisitEmptyRange(clean, c.event, last);
        EXPECT_EQ(cleaner.HasBadData(), c.bad);
        const CCommitPoint reached = cleaner.GetCommitPoint();
        EXPECT_EQ(reached.GetHighSequenceNumber(), c.bad ? 20 : 10);
        EXPECT_EQ(reached.GetId(), c.bad ? CommitPointNone : CleanCommit);
    }

    // Out of order against the next event, or older than the clean point: the
    // clean point moves to the next event, dropping its states and id.
    CCleanerVisitor cleaner(clean, last);
    cleaner.VisitFirstEvent(clean, Event(EventUserIdle, 10, kT0 + 50), Event(EventUserIdle, 11, kT0 + 40));
    EXPECT_TRUE(cleaner.HasBadData());
    EXPECT_EQ(cleaner.GetCommitPoint().GetHighSequenceNumber(), 11);
    EXPECT_EQ(cleaner.GetCommitPoint().GetEndTime().Seconds, kT0 + 40);
    EXPECT_TRUE(cleaner.GetCommitPoint().GetStates().empty());
    cleaner.VisitEvent(clean, Event(EventUserIdle, 11, kT0 + 40), Event(EventUserIdle, 12, kT0 + 60));
    EXPECT_EQ(cleaner.GetCommitPoint().GetHighSequenceNumber(), 11); // sound: not moved
    cleaner.VisitEvent(clean, Event(EventUserIdle, 12, kT0 + 30), Event(EventUserIdle, 13, kT0 + 70));
    EXPECT_EQ(cleaner.GetCommitPoint().GetHighSequenceNumber(), 13); // older than the clean point
    cleaner.VisitEnd(clean, Event(EventUserIdle, 13, kT0 + 70));
    EXPECT_EQ(cleaner.GetCommitPoint().GetHighSequenceNumber(), 13);
}

TEST(LegacyUserVisitor, OneStateOverTheRangeGivesOneSpan)
{
    testsupport::ScopedTimeZone zone("UTC0");
    CCommitPoint start = Point(UserStateCommit, 10, kT0);
    start.UpdateSystemState(CSystemState(StateTypeUser, StateUserActive, 10, CTimeStamp(kT0, 0)));
    CCommitPoint running(start);

    RecordingUserVisitor visitor;
    visitor.VisitFirstEvent(start, Event(EventUserActive, 10, kT0), Event(EventDisplayOff, 11, kT0 + 100));
    running.ChangeByEvent(Event(EventDisplayOff, 11, kT0 + 100));
    visitor.VisitEvent(running, Event(EventDisplayOff, 11, kT0 + 100), Event(EventDisplayOn, 12, kT0 + 200));
    running.ChangeByEvent(Event(EventDisplayOn, 12, kT0 + 200));
    running.SetEndTime(CTimeStamp(kT0 + 500, 0));
    visitor.VisitEnd(running, Event(EventDisplayOn, 12, kT0 + 200));

    ASSERT_EQ(visitor.records.size(), 1u);
    EXPECT_EQ(visitor.records[0], Span(kT0, kT0 + 500, 0));
    EXPECT_EQ(visitor.points[0].GetHighSequenceNumber(), 12);
}

TEST(LegacyUserVisitor, ChangesGiveSpansAndZeroLengthSpansNone)
{
    testsupport::ScopedTimeZone zone("UTC0");
    CCommitPoint start = Point(UserStateCommit, 10, kT0);
    start.UpdateSystemState(CSystemState(StateTypeUser, StateUserIdle, 10, CTimeStamp(kT0, 0)));
    CCommitPoint running(start);
    RecordingUserVisitor visitor;
    const CEventRecord events[] = {Event(EventUserIdle, 10, kT0), Event(EventUserActive, 11, kT0 + 60),
                                   Event(EventUserIdle, 12, kT0 + 60), Event(EventUserActive, 13, kT0 + 90)};
    visitor.VisitFirstEvent(start, events[0], events[1]);
    for (int i = 1; i <= 2; ++i) {
        running.ChangeByEvent(events[i]);
        visitor.VisitEvent(running, events[i], events[i + 1]);
    }
    running.ChangeByEvent(events[3]);
    running.SetEndTime(CTimeStamp(kT0 + 100, 0));
    visitor.VisitEnd(running, events[3]);

    // Idle 0-60; active 60-60 gives nothing; idle 60-90; active 90-100.
    const std::vector<Version4UserRecord> expected = {Span(kT0, kT0 + 60, 1), Span(kT0 + 60, kT0 + 90, 1),
                                                      Span(kT0 + 90, kT0 + 100, 0)};
    EXPECT_EQ(visitor.records, expected);
    EXPECT_EQ(visitor.points[1].GetEndTime().Seconds, kT0 + 90); // the copy ends at the event
    EXPECT_EQ(visitor.points[2].GetEndTime().Seconds, kT0 + 100);

    EXPECT_EQ(SanityText([&] { visitor.AddRecord(kT0 + 10, kT0, running); }),
              "User activity record timestamps are out of order. Start = 1700000010; End = 1700000000");
    EXPECT_EQ(SanityText([&] { visitor.AddRecord(kT0, 0, running); }), "User activity record has a NULL end time.");
}

TEST(LegacyUserVisitor, EmptyRangeHandsOnTheStartPointWithTheUserState)
{
    testsupport::ScopedTimeZone zone("UTC0");
    CCommitPoint start = Point(UserStateCommit, 10, kT0);
    start.UpdateSystemState(CSystemState(StateTypeUser, StateUserIdle, 10, CTimeStamp(kT0 - 50, 0)));
    const CCommitPoint end = Point(CleanCommit, 10, kT0 + 300); // tracks no state at all

    RecordingUserVisitor visitor;
    visitor.VisitEmptyRange(start, Event(EventUserIdle, 10, kT0 - 50), end);
    ASSERT_EQ(visitor.records.size(), 1u);
    EXPECT_EQ(visitor.records[0], Span(kT0, kT0 + 300, 1));
    const CCommitPoint& reached = visitor.points[0];
    EXPECT_EQ(reached.GetId(), UserStateCommit);
    EXPECT_EQ(reached.GetEndTime().Seconds, kT0 + 300);
    EXPECT_EQ(reached.GetStateValue(StateTypeUser), StateUserIdle);
}

TEST(StateTransitionVisitor, BeginsOneListPerTrackedKind)
{
    CStateTransitionVisitor visitor;
    visitor.Begin(CCommitPoint(AllNonUserStateCommit)); // never advanced: every list empty
    ASSERT_EQ(visitor.GetTransitionLists().size(), 4u); // CPU, display, grid, power
    EXPECT_EQ(visitor.GetTransitionCount(), 0);
    EXPECT_EQ(visitor.GetTransitionLists()[2].GetStateType(), StateTypeGrid);

    // An advanced point: each list starts with the point's state of its kind (the
    // kinds not listed are Unknown as of the point itself).
    CCommitPoint point = Point(AllNonUserStateCommit, 10, kT0);
    point.UpdateSystemState(CSystemState(StateTypeCPU, StateOn, 8, CTimeStamp(kT0 - 5, 0)));
    visitor.Begin(point);
    EXPECT_EQ(visitor.GetTransitionCount(), 4);

    visitor.VisitFirstEvent(point, Event(EventUserIdle, 10, kT0), Event(EventSuspend, 11, kT0 + 10));
    visitor.VisitEnd(point, Event(EventSuspend, 11, kT0 + 10));
    EXPECT_EQ(visitor.GetCommitPoint().GetHighSequenceNumber(), 11);
    // CPU On -> Suspend and display Unknown -> Off at 11; grid and power stay.
    EXPECT_EQ(visitor.GetTransitionCount(), 6);
    EXPECT_EQ(visitor.GetTransitionLists()[0].GetTransitions().back().GetState(), StateSuspend);
    EXPECT_EQ(SanityText([&] { visitor.VisitEvent(point, Event(EventSuspend, 9, kT0), Event(EventSuspend, 9, kT0)); }),
              "The sequence numbers are out of order");
    EXPECT_EQ(SanityText([&] { visitor.Begin(CCommitPoint()); }), "Invalid commit point");
}
