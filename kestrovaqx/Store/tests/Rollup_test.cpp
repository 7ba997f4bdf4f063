// Rollups: the records, the period boundaries in every kind of time zone, the
// 52-byte wire image, and walks over the store that resume where the last ended.
// Every test here sets TZ for the process; none of them starts a thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/RollupVisitor.h"
#include "kestrovaqx/Store/Version4Rollup.h"
#include "kestrovaqx/Store/tests/EventStoreTestSupport.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"

using storetest::SanityText;

// Failures show a record by its local period and totals, not its bytes.
void PrintTo(const CRollupRecord& r, std::ostream* out);

namespace {

// "2024-04-26 12:00 +0300" to seconds since 1970: the offset is given, so the
// instant is never ambiguous.
std::int64_t Instant(const std::string& text)
{
    std::tm fields{};
    int offset = 0;
    const int read = std::sscanf(text.c_str(), "%d-%d-%d %d:%d %d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                                 &fields.tm_hour, &fields.tm_min, &offset);
    EXPECT_EQ(read, 6) << text;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    const int offsetMinutes = (offset / 100) * 60 + offset % 100;
    return static_cast<std::int64_t>(::timegm(&fields)) - offsetMinutes * 60;
}

// The local clock time of an instant, as Instant reads it.
std::string Shown(std::int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[64];
    std::strftime(text, sizeof text, local.tm_sec ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M %z", &local);
    return text;
}

} // namespace

void PrintTo(const CRollupRecord& r, std::ostream* out)
{
    *out << Shown(r.StartTime) << " to " << Shown(r.EndTime) << " CPU on/hib/susp/off/unknown " << r.CPUOn << "/"
         << r.CPUHibernate << "/" << r.CPUSuspend << "/" << r.CPUOff << "/" << r.CPUUnknown << " display on/off/unknown "
         << r.DisplayOn << "/" << r.DisplayOff << "/" << r.DisplayUnknown << " user active/idle/unknown "
         << r.UserActive << "/" << r.UserIdle << "/" << r.UserUnknown;
}

namespace {

CEventRecord Event(std::int32_t type, std::int64_t sequence, std::int64_t seconds)
{
    CEventRecord event(type, CauseNone, CTimeStamp(seconds, 0));
    event.SetSequenceNumber(sequence);
    return event;
}

CCommitPoint Point(std::int64_t sequence, std::int64_t seconds)
{
    CCommitPoint point;
    point.SetHighSequenceNumber(sequence);
    point.SetEndTime(CTimeStamp(seconds, 0));
    point.SetId(StateRollupCommit);
    return point;
}

class RecordingRollupVisitor : public CRollupVisitor {
public:
    using CRollupVisitor::CRollupVisitor;
    void OnRollupRecord(const CRollupRecord& record, const CCommitPoint& point) override
    {
        records.push_back(record);
        points.push_back(point);
    }
    std::vector<CRollupRecord> records;
    std::vector<CCommitPoint> points;
};

// Feeds the visitor the events as the store does, from a start point holding the
// first event to an end point at `end`.
void Walk(CRollupVisitor& visitor, CCommitPoint start, const std::vector<CEventRecord>& events, std::int64_t end)
{
    CCommitPoint running(start);
    if (events.size() == 1) {
        visitor.VisitEmptyRange(start, events[0], Point(events[0].GetSequenceNumber(), end));
        return;
    }
    visitor.VisitFirstEvent(start, events[0], events[1]);
    for (std::size_t i = 1; i < events.size(); ++i) {
        running.ChangeByEvent(events[i]);
        if (i + 1 == events.size()) {
            running.SetEndTime(CTimeStamp(end, 0));
            visitor.VisitEnd(running, events[i]);
        } else {
            visitor.VisitEvent(running, events[i], events[i + 1]);
        }
    }
}

CRollupRecord Record(std::int64_t start, std::int64_t end)
{
    CRollupRecord record;
    record.StartTime = start;
    record.EndTime = end;
    record.CPUOn = record.DisplayUnknown = record.UserUnknown = end - start;
    return record;
}

// Each test owns the process's TZ for its whole run.
class RollupTest : public ::testing::Test {
protected:
    void UseZone(const std::string& zone)
    {
        m_zone.reset();
        m_zone.emplace(zone);
    }
    std::optional<testsupport::ScopedTimeZone> m_zone{std::in_place, "UTC0"};
};

} // namespace

TEST_F(RollupTest, HourlyWalkSplitsTheTimeAtEachHour)
{
    UseZone(testsupport::kCentralEuropeTZ);
    // The first event at 10:15 turns the CPU on, the last at 12:30 off; the range
    // ends at 13:00.
    CCommitPoint start = Point(10, Instant("2024-06-03 10:15 +0200"));
    start.UpdateSystemState(CSystemState(StateTypeCPU, StateOn, 10, start.GetEndTime()));
    const std::vector<CEventRecord> events = {Event(EventPowerOn, 10, Instant("2024-06-03 10:15 +0200")),
                                              Event(EventPowerOff, 11, Instant("2024-06-03 12:30 +0200"))};
    RecordingRollupVisitor visitor(true);
    Walk(visitor, start, events, Instant("2024-06-03 13:00 +0200"));

    ASSERT_EQ(visitor.records.size(), 3u);
    CRollupRecord first = Record(Instant("2024-06-03 10:00 +0200"), Instant("2024-06-03 11:00 +0200"));
    first.CPUOn = 45 * 60;
    first.CPUUnknown = 15 * 60;
    CRollupRecord last = Record(Instant("2024-06-03 12:00 +0200"), Instant("2024-06-03 13:00 +0200"));
    last.CPUOn = last.CPUOff = 30 * 60;
    // Power off also turns the display off and makes the user idle.
    last.DisplayUnknown = last.DisplayOff = last.UserUnknown = last.UserIdle = 30 * 60;
    EXPECT_EQ(visitor.records[0], first);
    EXPECT_EQ(visitor.records[1], Record(Instant("2024-06-03 11:00 +0200"), Instant("2024-06-03 12:00 +0200")));
    EXPECT_EQ(visitor.records[2], last);

    // Each record comes with the point at its end: the event reached, its states,
    // the period's end without an offset.
    EXPECT_EQ(visitor.points[0].GetHighSequenceNumber(), 10);
    EXPECT_EQ(visitor.points[2].GetHighSequenceNumber(), 11);
    EXPECT_EQ(visitor.points[2].GetStateValue(StateTypeCPU), StateOff);
    EXPECT_EQ(visitor.points[2].GetEndTime(), CTimeStamp(last.EndTime, CTimeStamp::kOffsetNotSet));
    EXPECT_EQ(visitor.points[2].GetId(), StateRollupCommit);
}

TEST_F(RollupTest, OnlyFinishedPeriodsAreReported)
{
    const std::int64_t tenOClock = Instant("2024-06-03 10:00 +0000");
    CCommitPoint start = Point(10, tenOClock + 600);
    start.UpdateSystemState(CSystemState(StateTypeUser, StateUserIdle, 10, start.GetEndTime()));
    const std::vector<CEventRecord> events = {Event(EventUserIdle, 10, tenOClock + 600)};
    for (bool hourly : {true, false}) {
        SCOPED_TRACE(hourly ? "hourly" : "daily");
        const std::int64_t boundary = hourly ? tenOClock + 3600 : Instant("2024-06-04 00:00 +0000");
        RecordingRollupVisitor shortOfIt(hourly);
        Walk(shortOfIt, start, events, boundary - 1);
        EXPECT_TRUE(shortOfIt.records.empty());

        RecordingRollupVisitor onIt(hourly);
        Walk(onIt, start, events, boundary);
        ASSERT_EQ(onIt.records.size(), 1u);
        EXPECT_EQ(onIt.records[0].EndTime, boundary);
        EXPECT_EQ(onIt.records[0].UserIdle, boundary - tenOClock - 600);
        EXPECT_EQ(onIt.points[0].GetEndTime().Seconds, boundary);
    }

    // A visitor that is begun again after a gap refuses to report out of order.
    RecordingRollupVisitor visitor(true);
    Walk(visitor, start, events, tenOClock + 3600);
    const std::int64_t later = tenOClock + 5 * 3600;
    EXPECT_EQ(SanityText([&] { Walk(visitor, Point(11, later), {Event(EventUserIdle, 11, later)}, later + 3600); }),
              "The time stamps for the records are out of order");
}

TEST_F(RollupTest, RecordChecks)
{
    // States that a point cannot even hold are still refused, each by its kind.
    CRollupRecord refusing;
    EXPECT_EQ(SanityText([&] { refusing.IncDisplayByState(10, StateSuspend); }), "Unexpected display state.");
    EXPECT_EQ(SanityText([&] { refusing.IncCPUByState(10, StateUserActive); }), "Unexpected CPU state.");
    EXPECT_EQ(SanityText([&] { refusing.IncUserByState(10, StateOn); }), "Unexpected user state.");
    EXPECT_EQ(refusing, CRollupRecord());

    CRollupRecord record;
    record.IncByStates(60, Point(5, 1000)); // no states held: all Unknown
    EXPECT_EQ(record.CPUUnknown + record.DisplayUnknown + record.UserUnknown, 180);

    struct SanityCase {
        void (*spoil)(CRollupRecord&);
        const char* text;
    };
    const std::vector<SanityCase> cases = {
        {[](CRollupRecord& r) { r.StartTime = 0; }, "The start time was not set"},
        {[](CRollupRecord& r) { r.EndTime = 0; }, "The end time was not set"},
        {[](CRollupRecord& r) { r.EndTime = r.StartTime; }, "Start time > end time"},
        {[](CRollupRecord& r) { r.CPUOff += 1; }, "The CPU total is not correct"},
        {[](CRollupRecord& r) { r.UserIdle -= 1; }, "The user total is not correct"},
        {[](CRollupRecord& r) { r.DisplayOn += 1; }, "The display total is not correct"},
    };
    EXPECT_NO_THROW(Record(3600, 7200).SanityTest());
    for (const SanityCase& c : cases) {
        CRollupRecord spoilt = Record(3600, 7200);
        c.spoil(spoilt);
        EXPECT_EQ(SanityText([&] { spoilt.SanityTest(); }), c.text);
    }
}

TEST_F(RollupTest, NextRollupTimeWantsAPeriodStart)
{
    const std::int64_t ten = Instant("2024-06-03 10:00 +0000");
    EXPECT_EQ(CRollupRecord::NextRollupTime(ten, true), ten + 3600);
    EXPECT_EQ(SanityText([&] { CRollupRecord::NextRollupTime(ten + 1800, true); }), "Input time has non-zero minutes.");
    EXPECT_EQ(SanityText([&] { CRollupRecord::NextRollupTime(ten + 5, true); }), "Input time has non-zero seconds.");
    EXPECT_EQ(SanityText([&] { CRollupRecord::NextRollupTime(ten, false); }), "Input time has non-zero hour.");
    EXPECT_EQ(SanityText([] { CRollupRecord::NextRollupTime(-1, true); }), "Call to localtime_s failed.");
}

TEST_F(RollupTest, PeriodsHoldInEveryZone)
{
    struct Case {
        const char* zone;
        const char* at;
        bool hourly;
        const char* start;     // the period's first instant, local
        std::int64_t minutes;  // its length
        std::int32_t hourOfDay; // on the wire
    };
    const std::vector<Case> cases = {
        {"UTC0", "2024-03-31 10:15 +0000", true, "2024-03-31 10:00 +0000", 60, 11},
        {"UTC0", "2024-03-31 23:59 +0000", false, "2024-03-31 00:00 +0000", 1440, 0},
        // Spring: 02:00 CET becomes 03:00 CEST.
        {"Europe/Berlin", "2024-03-31 12:00 +0200", false, "2024-03-31 00:00 +0100", 23 * 60, 0},
        {"Europe/Berlin", "2024-03-31 01:30 +0100", true, "2024-03-31 01:00 +0100", 60, 2},
        {"Europe/Berlin", "2024-03-31 03:30 +0200", true, "2024-03-31 03:00 +0200", 60, 4},
        // Autumn: 03:00 CEST becomes 02:00 CET; the hour 02 happens twice.
        {"Europe/Berlin", "2024-10-27 15:00 +0100", false, "2024-10-27 00:00 +0200", 25 * 60, 0},
        {"Europe/Berlin", "2024-10-27 02:30 +0200", true, "2024-10-27 02:00 +0200", 60, 3},
        {"Europe/Berlin", "2024-10-27 02:30 +0100", true, "2024-10-27 02:00 +0100", 60, 3},
        // Daylight saving time that begins at midnight: the day begins at 01:00.
        {"Africa/Cairo", "2024-04-26 12:00 +0300", false, "2024-04-26 01:00 +0300", 23 * 60, 0},
        {"Africa/Cairo", "2024-04-26 01:30 +0300", true, "2024-04-26 01:00 +0300", 60, 2},
        {"Africa/Cairo", "2024-04-25 23:30 +0200", false, "2024-04-25 00:00 +0200", 24 * 60, 0},
        {"America/Sao_Paulo", "2018-11-04 10:00 -0200", false, "2018-11-04 01:00 -0200", 23 * 60, 0},
        {"America/Sao_Paulo", "2018-11-03 23:59 -0300", true, "2018-11-03 23:00 -0300", 60, 24},
        {"Asia/Kolkata", "2024-01-01 10:45 +0530", true, "2024-01-01 10:00 +0530", 60, 11},
        {"Asia/Kolkata", "2024-01-01 03:00 +0530", false, "2024-01-01 00:00 +0530", 1440, 0},
        // Clocks that move by half an hour: 02:00 +1030 becomes 02:30 +1100 ...
        {"Australia/Lord_Howe", "2024-10-06 02:45 +1100", true, "2024-10-06 02:30 +1100", 30, 3},
        {"Australia/Lord_Howe", "2024-10-06 01:30 +1030", true, "2024-10-06 01:00 +1030", 60, 2},
        {"Australia/Lord_Howe", "2024-10-06 20:00 +1100", false, "2024-10-06 00:00 +1030", 23 * 60 + 30, 0},
        // ... and 02:00 +1100 becomes 01:30 +1030.
        {"Australia/Lord_Howe", "2024-04-07 01:15 +1100", true, "2024-04-07 01:00 +1100", 60, 2},
        {"Australia/Lord_Howe", "2024-04-07 01:45 +1030", true, "2024-04-07 01:30 +1030", 30, 2},
        {"Australia/Lord_Howe", "2024-04-07 20:00 +1030", false, "2024-04-07 00:00 +1100", 24 * 60 + 30, 0},
        // Put back past midnight: 00:01 NDT on the 2nd becomes 23:01 NST on the 1st.
        // A day starts where its date is first shown, so the repeated 23:01 to
        // 00:00 belongs to the 2nd; its first minute is an hour of its own.
        {"America/St_Johns", "2008-11-01 12:00 -0230", false, "2008-11-01 00:00 -0230", 1440, 0},
        {"America/St_Johns", "2008-11-01 23:30 -0330", false, "2008-11-02 00:00 -0230", 1500, 0},
        {"America/St_Johns", "2008-11-02 12:00 -0330", false, "2008-11-02 00:00 -0230", 1500, 0},
        {"America/St_Johns", "2008-11-01 23:59 -0230", true, "2008-11-01 23:00 -0230", 60, 24},
        {"America/St_Johns", "2008-11-02 00:00 -0230", true, "2008-11-02 00:00 -0230", 1, 1},
        {"America/St_Johns", "2008-11-01 23:01 -0330", true, "2008-11-01 23:01 -0330", 59, 24},
        {"America/St_Johns", "2008-11-02 00:30 -0330", true, "2008-11-02 00:00 -0330", 60, 1},
        // ... and forward past it: 00:01 NST becomes 01:01 NDT.
        {"America/St_Johns", "2008-03-09 12:00 -0230", false, "2008-03-09 00:00 -0330", 23 * 60, 0},
        {"America/St_Johns", "2008-03-09 01:30 -0230", true, "2008-03-09 01:01 -0230", 59, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.at + (c.hourly ? " hourly" : " daily"));
        UseZone(c.zone);
        const std::int64_t at = Instant(c.at);
        const std::int64_t start = CRollupRecord::ClosestRollupTime(at, c.hourly);
        EXPECT_EQ(Shown(start), c.start);
        const std::int64_t end = CRollupRecord::NextRollupTime(start, c.hourly);
        EXPECT_EQ(end - start, c.minutes * 60);
        EXPECT_EQ(CRollupRecord::ClosestRollupTime(end - 1, c.hourly), start);
        EXPECT_EQ(AsVersion4Rollup(Record(start, end), c.hourly).HourOfDay, c.hourOfDay);
    }
}

TEST_F(RollupTest, TheRepeatedHourDoesNotDependOnCallOrder)
{
    UseZone("America/New_York");
    const std::int64_t daylight = Instant("2024-11-03 01:30 -0400");
    const std::int64_t standard = Instant("2024-11-03 01:30 -0500");
    for (bool daylightFirst : {true, false}) {
        SCOPED_TRACE(daylightFirst ? "EDT first" : "EST first");
        std::int64_t a = 0, b = 0;
        if (daylightFirst) {
            a = CRollupRecord::ClosestRollupTime(daylight, true);
            b = CRollupRecord::ClosestRollupTime(standard, true);
        } else {
            b = CRollupRecord::ClosestRollupTime(standard, true);
            a = CRollupRecord::ClosestRollupTime(daylight, true);
        }
        EXPECT_EQ(Shown(a), "2024-11-03 01:00 -0400");
        EXPECT_EQ(Shown(b), "2024-11-03 01:00 -0500");
        EXPECT_EQ(CRollupRecord::NextRollupTime(a, true), b);
        EXPECT_EQ(CRollupRecord::ClosestRollupTime(daylight, false), Instant("2024-11-03 00:00 -0400"));
    }
}

TEST_F(RollupTest, WalksOverClockChangesReportEveryLocalHourAndDay)
{
    struct Case {
        const char* zone;
        const char* day;           // local midnight of the day of the change
        std::vector<int> hours;    // the wire hours of that day's hourly records
        std::int64_t dayMinutes;
    };
    std::vector<int> normal;
    for (int h = 1; h <= 24; ++h) normal.push_back(h);
    auto without = [&](int hour) {
        std::vector<int> hours;
        for (int h : normal) {
            if (h != hour) hours.push_back(h);
        }
        return hours;
    };
    auto twice = [&](int hour) {
        std::vector<int> hours;
        for (int h : normal) {
            hours.push_back(h);
            if (h == hour) hours.push_back(h);
        }
        return hours;
    };
    const std::vector<Case> cases = {
        {"UTC0", "2024-03-31 00:00 +0000", normal, 1440},
        {"Europe/Berlin", "2024-03-31 00:00 +0100", without(3), 23 * 60},
        {"Europe/Berlin", "2024-10-27 00:00 +0200", twice(3), 25 * 60},
        {"America/New_York", "2024-11-03 00:00 -0400", twice(2), 25 * 60},
        {"Africa/Cairo", "2024-04-25 00:00 +0200", normal, 1440},
        {"Africa/Cairo", "2024-04-26 01:00 +0300", without(1), 23 * 60},
        {"America/Sao_Paulo", "2018-11-04 01:00 -0200", without(1), 23 * 60},
        {"Asia/Kolkata", "2024-01-01 00:00 +0530", normal, 1440},
        {"Australia/Lord_Howe", "2024-10-06 00:00 +1030", normal, 23 * 60 + 30},
        {"Australia/Lord_Howe", "2024-04-07 00:00 +1100", twice(2), 24 * 60 + 30},
        {"America/St_Johns", "2008-11-01 00:00 -0230", normal, 1440},
        // 00:00 NDT (one minute), 23:01 NST of the 1st again, then the 2nd's hours.
        {"America/St_Johns", "2008-11-02 00:00 -0230", [&] {
             std::vector<int> hours = {1, 24};
             hours.insert(hours.end(), normal.begin(), normal.end());
             return hours;
         }(), 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.day);
        UseZone(c.zone);
        const std::int64_t dayStart = Instant(c.day);
        // Three days around the change, an event every 17 minutes.
        std::vector<CEventRecord> events;
        const std::int32_t kinds[] = {EventDisplayOff, EventUserActive, EventDisplayOn, EventSuspend,
                                      EventResume, EventUserIdle};
        std::int64_t sequence = 100;
        for (std::int64_t t = dayStart - 86400 + 7 * 60; t < dayStart + 2 * 86400; t += 17 * 60) {
            events.push_back(Event(kinds[sequence % 6], sequence, t));
            ++sequence;
        }
        const CCommitPoint start = Point(events[0].GetSequenceNumber(), events[0].GetTime().Seconds);
        for (bool hourly : {true, false}) {
            RecordingRollupVisitor visitor(hourly);
            ASSERT_NO_THROW(Walk(visitor, start, events, dayStart + 2 * 86400));
            std::vector<int> hoursOfTheDay;
            for (std::size_t i = 0; i < visitor.records.size(); ++i) {
                const CRollupRecord& record = visitor.records[i];
                if (i > 0) {
                    EXPECT_EQ(record.StartTime, visitor.records[i - 1].EndTime);
                }
                Version4RollupRecord wire;
                ASSERT_NO_THROW(wire = AsVersion4Rollup(record, hourly));
                if (!hourly) {
                    EXPECT_EQ(wire.HourOfDay, 0);
                    if (record.StartTime == dayStart) {
                        EXPECT_EQ(record.EndTime - record.StartTime, c.dayMinutes * 60);
                    }
                } else if (record.StartTime >= dayStart &&
                           record.StartTime < CRollupRecord::NextRollupTime(dayStart, false)) {
                    hoursOfTheDay.push_back(wire.HourOfDay);
                }
            }
            if (hourly) {
                EXPECT_EQ(hoursOfTheDay, c.hours);
            }
            ASSERT_FALSE(visitor.records.empty());
            EXPECT_EQ(visitor.records.back().EndTime, CRollupRecord::ClosestRollupTime(dayStart + 2 * 86400, hourly));
        }
    }
}

// The first event inside the stretch that a clock put back past midnight shows
// twice: the walk starts with the period of the later day, or of the repeated hour.
TEST_F(RollupTest, AWalkMayStartInsideTheRepeatedHour)
{
    UseZone("America/St_Johns");
    const std::int64_t first = Instant("2008-11-01 23:30 -0330");
    CCommitPoint start = Point(10, first);
    start.UpdateSystemState(CSystemState(StateTypeCPU, StateOn, 10, start.GetEndTime()));
    const std::vector<CEventRecord> events = {Event(EventPowerOn, 10, first),
                                              Event(EventPowerOff, 11, Instant("2008-11-02 12:00 -0330"))};
    const std::int64_t end = Instant("2008-11-03 00:00 -0330");

    RecordingRollupVisitor daily(false);
    Walk(daily, start, events, end);
    ASSERT_EQ(daily.records.size(), 1u);
    CRollupRecord day = Record(Instant("2008-11-02 00:00 -0230"), end);
    day.CPUUnknown = 30 * 60;
    day.CPUOn = 12 * 3600 + 30 * 60;
    day.CPUOff = 12 * 3600;
    day.DisplayUnknown = day.UserUnknown = 30 * 60 + 12 * 3600 + 30 * 60;
    day.DisplayOff = day.UserIdle = 12 * 3600;
    EXPECT_EQ(daily.records[0], day);
    EXPECT_EQ(AsVersion4Rollup(day, false).Day, 2);

    RecordingRollupVisitor hourly(true);
    Walk(hourly, start, events, end);
    ASSERT_EQ(hourly.records.size(), 25u);
    CRollupRecord hour = Record(Instant("2008-11-01 23:01 -0330"), Instant("2008-11-02 00:00 -0330"));
    hour.CPUUnknown = 29 * 60;
    hour.CPUOn = 30 * 60;
    EXPECT_EQ(hourly.records[0], hour);
    for (std::size_t i = 1; i < hourly.records.size(); ++i) {
        EXPECT_EQ(hourly.records[i].EndTime - hourly.records[i].StartTime, 3600);
        EXPECT_EQ(hourly.records[i].StartTime, hourly.records[i - 1].EndTime);
    }
}

TEST_F(RollupTest, WireRecordIsFiftyTwoLittleEndianBytes)
{
    UseZone(testsupport::kCentralEuropeTZ);
    CRollupRecord record = Record(Instant("2024-02-09 23:00 +0100"), Instant("2024-02-10 00:00 +0100"));
    record.CPUOn = 5400; // 1.5 hours: the record need not be sound to be converted
    record.CPUSuspend = 900;
    record.DisplayOff = 1800;
    record.UserActive = 36000;
    const Version4RollupRecord hourly = AsVersion4Rollup(record, true);
    EXPECT_EQ(hourly.Day, 9);
    EXPECT_EQ(hourly.Month, 2);
    EXPECT_EQ(hourly.Year, 2024);
    EXPECT_EQ(hourly.CPUOn, 1.5f);
    EXPECT_EQ(hourly.HourOfDay, 24);

    const auto bytes = hourly.ToBytes();
    const std::vector<std::uint8_t> expected = {
        9,    2,    0xE8, 0x07,                         // day, month, year 2024
        0x00, 0x00, 0xC0, 0x3F,                         // CPU On 1.5
        0x00, 0x00, 0x80, 0x3E,                         // CPU Suspend 0.25
        0,    0,    0,    0,    0, 0, 0, 0,             // CPU Hibernate, CPU Off
        0,    0,    0,    0,    0, 0, 0, 0,             // Display On, always 0
        0x00, 0x00, 0x00, 0x3F,                         // Display Off 0.5
        0,    0,    0,    0,                            // User Idle
        0x00, 0x00, 0x20, 0x41,                         // User Active 10
        0,    0,    0,    0,    0, 0, 0, 0,             // CPU Unknown, always 0
        24,   0,    0,    0,                            // hour of day
    };
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);

    CRollupRecord day = Record(Instant("2024-02-10 00:00 +0100"), Instant("2024-02-11 00:00 +0100"));
    EXPECT_EQ(AsVersion4Rollup(day, false).HourOfDay, 0);
    EXPECT_EQ(AsVersion4Rollup(day, false).Day, 10);
    EXPECT_EQ(AsVersion4Rollup(day, true).HourOfDay, 1);

    CRollupRecord odd = Record(Instant("2024-02-10 10:30 +0100"), Instant("2024-02-10 11:00 +0100"));
    EXPECT_EQ(SanityText([&] { AsVersion4Rollup(odd, true); }), "Invalid record start point");
    odd = Record(Instant("2024-02-10 10:00 +0100"), Instant("2024-02-10 11:00 +0100"));
    EXPECT_EQ(SanityText([&] { AsVersion4Rollup(odd, false); }), "Invalid daily rollup Hour Of Day of 10");
    odd.StartTime = -5;
    EXPECT_EQ(SanityText([&] { AsVersion4Rollup(odd, true); }), "Call to localtime_s failed.");
}

namespace {

// The store's walks, hourly and daily.
class RollupStoreTest : public storetest::EventStoreTest, public ::testing::WithParamInterface<bool> {
protected:
    // A walk from `from` to `to`; `from` moves to the point of the last record
    // reported, stored and read back as the uploader keeps it.
    std::vector<CRollupRecord> WalkFrom(CCommitPoint& from, const CCommitPoint& to, bool keep)
    {
        RecordingRollupVisitor visitor(GetParam());
        CCommitPoint start(from);
        Store().VisitEvents(start, to, visitor);
        if (keep && !visitor.points.empty()) {
            Store().SaveCommitPoint(visitor.points.back());
            from = Store().LoadCommitPoint(StateRollupCommit);
            EXPECT_EQ(from.GetEndTime().Seconds, visitor.records.back().EndTime);
        }
        return visitor.records;
    }
};

} // namespace

TEST_P(RollupStoreTest, WalksResumedAtTheReportedPointAddUpToOneWalk)
{
    const bool hourly = GetParam();
    testsupport::ScopedTimeZone zone(testsupport::kCentralEuropeTZ);
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    // Four days of irregular events, committed every few hours; the commits are
    // where the split walks end.
    const std::int32_t kinds[] = {EventDisplayOff, EventUserActive, EventSuspend, EventResume,
                                  EventDisplayOn,  EventUserIdle,   EventPowerOff, EventPowerOn};
    std::vector<CCommitPoint> commits;
    std::uint32_t random = 12345;
    std::int64_t t = storetest::kNow;
    const std::int64_t end = storetest::kNow + 4 * 86400; // 01:00 local, four days on
    while (t < end - 2400) {
        random = random * 1103515245u + 12345u;
        t += 1 + (random >> 8) % 2400;
        store.SaveEvent(kinds[(random >> 4) % 8], CauseNone, CTimeStamp(t, 60));
        if ((random >> 12) % 9 == 0) {
            store.CommitEventStates(CTimeStamp(t + (random >> 16) % 600, 60));
            commits.push_back(store.GetLastCommitPoint());
            t = commits.back().GetEndTime().Seconds;
        }
    }
    store.CommitEventStates(CTimeStamp(end, 60));
    commits.push_back(store.GetLastCommitPoint());
    ASSERT_GT(commits.size(), 10u);

    CCommitPoint whole(StateRollupCommit); // never moved: the walk starts at the first event
    const std::vector<CRollupRecord> once = WalkFrom(whole, commits.back(), false);
    ASSERT_EQ(once.size(), hourly ? 4u * 24 : 4u);
    for (std::size_t i = 1; i < once.size(); ++i) EXPECT_EQ(once[i].StartTime, once[i - 1].EndTime);
    EXPECT_EQ(once.front().StartTime, CRollupRecord::ClosestRollupTime(storetest::kNow, hourly));

    // The same range again, one walk per commit, each resumed where the last
    // reported: no period missing, none twice, the same totals.
    CCommitPoint resume(StateRollupCommit);
    std::vector<CRollupRecord> pieces;
    for (const CCommitPoint& commit : commits) {
        const std::vector<CRollupRecord> piece = WalkFrom(resume, commit, true);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(pieces, once);
}

// A walk over the night that a clock is put back past midnight, once and in
// pieces that end inside the repeated stretch: the same records, one day per date.
TEST_P(RollupStoreTest, AClockPutBackPastMidnightGivesOneDayPerDate)
{
    const bool hourly = GetParam();
    testsupport::ScopedTimeZone zone("America/St_Johns");
    const std::int64_t begin = Instant("2008-10-31 12:00 -0230");
    m_clock.SetNow(plat::FileTimeFromUnixSeconds(begin));
    CEventStore& store = Reopen();
    store.StartStoringEvents(CTimeStamp());
    const std::int32_t kinds[] = {EventDisplayOff, EventUserActive, EventSuspend, EventResume, EventDisplayOn,
                                  EventUserIdle};
    // Commits inside the first minute of the 2nd and inside the repeated hour.
    const std::vector<std::int64_t> commitsAt = {
        Instant("2008-11-01 23:40 -0230"), Instant("2008-11-02 00:00 -0230") + 30, Instant("2008-11-01 23:20 -0330"),
        Instant("2008-11-01 23:59 -0330"), Instant("2008-11-03 12:00 -0330")};
    std::vector<CCommitPoint> commits;
    std::int64_t t = begin;
    for (std::size_t n = 0; n < commitsAt.size(); ++n) {
        for (; t + 13 * 60 < commitsAt[n]; t += 13 * 60) {
            store.SaveEvent(kinds[(t / 60) % 6], CauseNone, CTimeStamp(t + 13 * 60, -150));
        }
        store.CommitEventStates(CTimeStamp(commitsAt[n], -150));
        commits.push_back(store.GetLastCommitPoint());
        t = commitsAt[n];
    }

    CCommitPoint whole(StateRollupCommit);
    const std::vector<CRollupRecord> once = WalkFrom(whole, commits.back(), false);
    std::vector<std::string> dates;
    for (std::size_t i = 0; i < once.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(once[i].StartTime, once[i - 1].EndTime);
        }
        const Version4RollupRecord wire = AsVersion4Rollup(once[i], hourly);
        dates.push_back(std::to_string(wire.Month) + "-" + std::to_string(wire.Day) + " " +
                        std::to_string(wire.HourOfDay) + " " +
                        std::to_string((once[i].EndTime - once[i].StartTime) / 60));
    }
    if (hourly) {
        const auto at = std::find(dates.begin(), dates.end(), "11-1 24 60");
        ASSERT_NE(at, dates.end());
        EXPECT_EQ(std::vector<std::string>(at, at + 4),
                  (std::vector<std::string>{"11-1 24 60", "11-2 1 1", "11-1 24 59", "11-2 1 60"}));
    } else {
        EXPECT_EQ(dates, (std::vector<std::string>{"10-31 0 1440", "11-1 0 1440", "11-2 0 1500"}));
    }

    CCommitPoint resume(StateRollupCommit);
    std::vector<CRollupRecord> pieces;
    for (const CCommitPoint& commit : commits) {
        const std::vector<CRollupRecord> piece = WalkFrom(resume, commit, true);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(pieces, once);
}

INSTANTIATE_TEST_SUITE_P(HourlyAndDaily, RollupStoreTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Hourly" : "Daily"; });
