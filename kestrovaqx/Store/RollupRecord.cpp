#include "kestrovaqx/Store/RollupRecord.h"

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

// Whether two local times lie in the same period. An hour is also told apart by
// its UTC offset, so the hour that an autumn change repeats is a period of its own.
bool SamePeriod(const std::tm& a, const std::tm& b, bool hourly) noexcept
{
    if (a.tm_year != b.tm_year || a.tm_mon != b.tm_mon || a.tm_mday != b.tm_mday) return false;
    return !hourly || (a.tm_hour == b.tm_hour && a.tm_gmtoff == b.tm_gmtoff);
}

// How far into its local hour or day the clock shows a time to be.
std::int64_t ShownIntoPeriod(const std::tm& local, bool hourly) noexcept
{
    std::int64_t seconds = local.tm_sec + 60 * static_cast<std::int64_t>(local.tm_min);
    if (!hourly) seconds += 3600 * static_cast<std::int64_t>(local.tm_hour);
    return seconds;
}

bool InPeriod(std::int64_t seconds, const std::tm& period, bool hourly) noexcept
{
    const std::optional<std::tm> local = TryLocalTime(seconds);
    return local && SamePeriod(*local, period, hourly);
}

} // namespace

void CRollupRecord::IncByStates(std::int64_t duration, const CCommitPoint& point)
{
    IncCPUByState(duration, point.GetStateValue(StateTypeCPU));
    IncDisplayByState(duration, point.GetStateValue(StateTypeDisplay));
    IncUserByState(duration, point.GetStateValue(StateTypeUser));
}

void CRollupRecord::IncCPUByState(std::int64_t duration, std::int32_t state)
{
    switch (state) {
    case StateOn: CPUOn += duration; break;
    case StateHibernate: CPUHibernate += duration; break;
    case StateSuspend: CPUSuspend += duration; break;
    case StateOff: CPUOff += duration; break;
    case StateUnknown: CPUUnknown += duration; break;
    default: ThrowSanityFailureA(QX_HERE, "Unexpected CPU state.");
    }
}

void CRollupRecord::IncDisplayByState(std::int64_t duration, std::int32_t state)
{
    switch (state) {
    case StateOn: DisplayOn += duration; break;
    case StateOff: DisplayOff += duration; break;
    case StateUnknown: DisplayUnknown += duration; break;
    default: ThrowSanityFailureA(QX_HERE, "Unexpected display state.");
    }
}

void CRollupRecord::IncUserByState(std::int64_t duration, std::int32_t state)
{
    switch (state) {
    case StateUserActive: UserActive += duration; break;
    case StateUserIdle: UserIdle += duration; break;
    case StateUnknown: UserUnknown += duration; break;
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
    // Arithmetic on the offsets that localtime reports, never mktime: turning a
    // local time back into an instant is ambiguous or impossible exactly where
    // the clocks change, and the period must hold there too.
    const std::tm period = LocalTime(time);
    std::int64_t start = time;
    std::tm shown = period;
    for (;;) {
        const std::int64_t into = ShownIntoPeriod(shown, hourly);
        if (into == 0) {
            // The clock shows the period's first second; it shows it twice only
            // where it was put back across it, and the first showing counts.
            if (!InPeriod(start - 1, period, hourly)) return start;
            start -= 1;
            shown = LocalTime(start);
            continue;
        }
        const std::int64_t candidate = start - into;
        const std::optional<std::tm> local = TryLocalTime(candidate);
        if (local && SamePeriod(*local, period, hourly)) {
            start = candidate;
            shown = *local;
            continue;
        }
        // The clocks were put forward between the candidate and the start: the
        // period begins at that change, which a search over the gap finds.
        std::int64_t before = candidate;
        std::int64_t inside = start;
        while (inside - before > 1) {
            const std::int64_t middle = before + (inside - before) / 2;
            if (InPeriod(middle, period, hourly)) {
                inside = middle;
            } else {
                before = middle;
            }
        }
        return inside;
    }
}

std::int64_t CRollupRecord::NextRollupTime(std::int64_t time, bool hourly)
{
    const std::tm local = LocalTime(time);
    if (ClosestRollupTime(time, hourly) != time) {
        if (local.tm_sec != 0) ThrowSanityFailureA(QX_HERE, "Input time has non-zero seconds.");
        if (local.tm_min != 0) ThrowSanityFailureA(QX_HERE, "Input time has non-zero minutes.");
        if (!hourly && local.tm_hour != 0) ThrowSanityFailureA(QX_HERE, "Input time has non-zero hour.");
        ThrowSanityFailureA(QX_HERE, "Input time is not the start of a period.");
    }
    // A period lasts at most an hour, or a day of at most 25 hours, so this lands
    // in a later period; step back while the one before it still starts after
    // the time.
    const std::int64_t reach = hourly ? 3600 : 36 * 3600;
    std::int64_t next = ClosestRollupTime(time + reach, hourly);
    for (std::int64_t before = ClosestRollupTime(next - 1, hourly); before > time;
         before = ClosestRollupTime(next - 1, hourly)) {
        next = before;
    }
    if (next <= time) ThrowSanityFailureA(QX_HERE, "Next time is equal to the input time.");
    return next;
}
