#include "kestrovaqx/Store/RollupRecord.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "common/ErrorReporting.h"

namespace {

// The range the Windows run-time converts: 1970 to the end of the year 3000.
constexpr std::int64_t kLastConvertible = 32535215999; // 3000-12-31 23:59:59 UTC

std::optional<std::tm> TryLocalTime(std::int64_t seconds) noexcept
{
    if (seconds < 0 || seconds > kLastConvertible) return std::nullopt;
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr) return std::nullopt;
    return local;
}

std::tm LocalTime(std::int64_t seconds)
{
    const std::optional<std::tm> local = TryLocalTime(seconds);
    if (!local) ThrowSanityFailureA(QX_HERE, "Call to localtime_s failed.");
    return *local;
}

// Hours.
//
// An hour is the run of instants that share their local date, hour and UTC offset,
// so the hour that an autumn change repeats is a period of its own.

bool SameHour(const std::tm& a, const std::tm& b) noexcept
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_gmtoff == b.tm_gmtoff;
}

bool InHour(std::int64_t seconds, const std::tm& hour) noexcept
{
    const std::optional<std::tm> local = TryLocalTime(seconds);
    return local && SameHour(*local, hour);
}

std::int64_t HourStart(std::int64_t time)
{
    // Arithmetic on the offsets that localtime reports, never mktime: turning a
    // local time back into an instant is ambiguous or impossible exactly where
    // the clocks change, and the period must hold there too.
    const std::tm hour = LocalTime(time);
    std::int64_t start = time;
    std::tm shown = hour;
    for (;;) {
        const std::int64_t into = shown.tm_sec + 60 * static_cast<std::int64_t>(shown.tm_min);
        if (into == 0) {
            // The clock shows the hour's first second; it shows it twice only
            // where it was put back across it, and the first showing counts.
            if (!InHour(start - 1, hour)) return start;
            start -= 1;
            shown = LocalTime(start);
            continue;
        }
        const std::int64_t candidate = start - into;
        const std::optional<std::tm> local = TryLocalTime(candidate);
        if (local && SameHour(*local, hour)) {
            start = candidate;
            shown = *local;
            continue;
        }
        // The clocks were put forward between the candidate and the start: the
        // hour begins at that change, which a search over the gap finds.
        std::int64_t before = candidate;
        std::int64_t inside = start;
        while (inside - before > 1) {
            const std::int64_t middle = before + (inside - before) / 2;
            if (InHour(middle, hour)) {
                inside = middle;
            } else {
                before = middle;
            }
        }
        return inside;
    }
}

std::int64_t NextHourStart(std::int64_t start)
{
    // An hour lasts at most an hour, so this lands in a later one; step back while
    // the one before it still starts after the start.
    std::int64_t next = HourStart(start + 3600);
    for (std::int64_t before = HourStart(next - 1); before > start; before = HourStart(next - 1)) next = before;
    return next;
}

// Days.
//
// A day runs from the first instant its date is shown to the first instant the
// next date is shown. Where the clocks are put back past midnight, the earlier
// date is shown again after the later one began, and that stretch belongs to the
// later day: no date has two periods. Dates are counted in days since 1970 of the
// local clock's reading, so the arithmetic is on offsets alone.

constexpr std::int64_t kDaySeconds = 86400;
// The span a day is looked for in: longer than any day plus any putting back of
// the clocks, and short enough that the tz database never changes a zone's offset
// twice within it.
constexpr std::int64_t kDayReach = 50 * 3600;

std::int64_t OffsetAt(std::int64_t seconds) { return LocalTime(seconds).tm_gmtoff; }

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The date the clock shows at an instant.
std::int64_t ShownDate(std::int64_t seconds) { return FloorDiv(seconds + OffsetAt(seconds), kDaySeconds); }

// The instant in (from, to] where the offset that `to` has took over, when `from`
// has another one; none otherwise.
std::optional<std::int64_t> OffsetChange(std::int64_t from, std::int64_t to)
{
    const std::int64_t offset = OffsetAt(to);
    if (OffsetAt(from) == offset) return std::nullopt;
    std::int64_t before = from;
    std::int64_t after = to;
    while (after - before > 1) {
        const std::int64_t middle = before + (after - before) / 2;
        if (OffsetAt(middle) == offset) {
            after = middle;
        } else {
            before = middle;
        }
    }
    return after;
}

// The first instant from `from` on that shows `date` or a later one, where the
// offset of `from` holds up to `change` (if any) and the next one after it.
std::int64_t FirstShowing(std::int64_t date, std::int64_t from, std::optional<std::int64_t> change)
{
    const std::int64_t midnight = date * kDaySeconds;
    const std::int64_t reached = std::max(from, midnight - OffsetAt(from));
    if (!change || reached < *change) return reached;
    // Reached after the change, or at it where the clocks jumped past midnight.
    return std::max(*change, midnight - OffsetAt(*change));
}

// The day that holds the instant (the latest date shown up to it) and its start.
struct Day {
    std::int64_t date;
    std::int64_t start;
};

Day DayOf(std::int64_t time)
{
    const std::int64_t from = std::max<std::int64_t>(0, time - kDayReach);
    const std::optional<std::int64_t> change = OffsetChange(from, time);
    std::int64_t date = ShownDate(time);
    if (change) date = std::max(date, ShownDate(*change - 1));
    return {date, FirstShowing(date, from, change)};
}

std::int64_t NextDayStart(std::int64_t start)
{
    const std::int64_t reach = std::min(start + kDayReach, kLastConvertible);
    return FirstShowing(DayOf(start).date + 1, start, OffsetChange(start, reach));
}

} // namespace

void CRollupRecord::IncByStates(std::int64_t duration, const CCommitPoint& point)
{
    IncCPUByState(duration, point.GetStateValue(StateTypeCPU));
    IncDisplayByState(duration, point.GetStateValue(StateTypeDisplay));
    IncUserByState(duration, point.GetStateValue(StateTypeUser));
}

// The refusals are out of line, so that the additions, made at every event of a
// walk, stay small enough to inline.
[[noreturn]] void CRollupRecord::RefuseState(std::int32_t type)
{
    switch (type) {
    case StateTypeCPU: ThrowSanityFailureA(QX_HERE, "Unexpected CPU state.");
    case StateTypeDisplay: ThrowSanityFailureA(QX_HERE, "Unexpected display state.");
    default: ThrowSanityFailureA(QX_HERE, "Unexpected user state.");
    }
}

void CRollupRecord::SanityTest() const
{
    if (StartTime == 0) ThrowSanityFailureA(QX_HERE, "The start time was not set");
    if (EndTime == 0) ThrowSanityFailureA(QX_HERE, "The end time was not set");
    if (StartTime >= EndTime) ThrowSanityFailureA(QX_HERE, "Start time > end time");
    const std::int64_t length = EndTime - StartTime;
    if (CPUOn + CPUHibernate + CPUSuspend + CPUOff + CPUUnknown != length) {
        ThrowSanityFailureA(QX_HERE, "The CPU total is not correct");
    }
    if (UserActive + UserIdle + UserUnknown != length) ThrowSanityFailureA(QX_HERE, "The user total is not correct");
    if (DisplayOn + DisplayOff + DisplayUnknown != length) {
        ThrowSanityFailureA(QX_HERE, "The display total is not correct");
    }
}

std::int64_t CRollupRecord::ClosestRollupTime(std::int64_t time, bool hourly)
{
    const std::int64_t start = hourly ? HourStart(time) : DayOf(time).start;
    if (start > time) ThrowSanityFailureA(QX_HERE, "ClosestRollupTime generated an invalid value.");
    return start;
}

std::int64_t CRollupRecord::NextRollupTime(std::int64_t time, bool hourly)
{
    if (ClosestRollupTime(time, hourly) != time) {
        const std::tm local = LocalTime(time);
        if (local.tm_sec != 0) ThrowSanityFailureA(QX_HERE, "Input time has non-zero seconds.");
        if (local.tm_min != 0) ThrowSanityFailureA(QX_HERE, "Input time has non-zero minutes.");
        if (!hourly && local.tm_hour != 0) ThrowSanityFailureA(QX_HERE, "Input time has non-zero hour.");
        ThrowSanityFailureA(QX_HERE, "Input time is not the start of a period.");
    }
    const std::int64_t next = hourly ? NextHourStart(time) : NextDayStart(time);
    if (next <= time) ThrowSanityFailureA(QX_HERE, "Next time is equal to the input time.");
    return next;
}
