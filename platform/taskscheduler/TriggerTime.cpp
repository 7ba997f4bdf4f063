// When triggers fire: local calendar arithmetic under $TZ.
#include <ctime>

#include "platform/base/CivilDate.h"
#include "platform/taskscheduler/TaskScheduler.h"

namespace plat {

namespace {

// 0 Sunday ... 6 Saturday.
unsigned WeekdayFromDays(std::int64_t z) { return static_cast<unsigned>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6); }

FILETIME LocalStart(std::int64_t day, WORD hour, WORD minute)
{
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(day, y, m, d);
    SYSTEMTIME local;
    local.wYear = static_cast<WORD>(y);
    local.wMonth = static_cast<WORD>(m);
    local.wDay = static_cast<WORD>(d);
    local.wHour = hour;
    local.wMinute = minute;
    return FileTimeFromLocalSystemTime(local);
}

} // namespace

SYSTEMTIME LocalSystemTimeFromFileTime(FILETIME time)
{
    std::time_t seconds = static_cast<std::time_t>(UnixSecondsFromFileTime(time));
    std::tm tm{};
    SYSTEMTIME result;
    if (::localtime_r(&seconds, &tm) == nullptr) return result;
    result.wYear = static_cast<WORD>(tm.tm_year + 1900);
    result.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    result.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    result.wDay = static_cast<WORD>(tm.tm_mday);
    result.wHour = static_cast<WORD>(tm.tm_hour);
    result.wMinute = static_cast<WORD>(tm.tm_min);
    result.wSecond = static_cast<WORD>(tm.tm_sec);
    std::int64_t fraction = static_cast<std::int64_t>(time) -
                            static_cast<std::int64_t>(FileTimeFromUnixSeconds(static_cast<std::int64_t>(seconds)));
    result.wMilliseconds = static_cast<WORD>(fraction / static_cast<std::int64_t>(kTicksPerMillisecond));
    return result;
}

FILETIME FileTimeFromLocalSystemTime(const SYSTEMTIME& time)
{
    if (time.wYear < 1601) return 0;
    std::tm tm{};
    tm.tm_year = time.wYear - 1900;
    tm.tm_mon = time.wMonth - 1;
    tm.tm_mday = time.wDay;
    tm.tm_hour = time.wHour;
    tm.tm_min = time.wMinute;
    tm.tm_sec = time.wSecond;
    tm.tm_isdst = -1; // mktime decides, so the answer holds on the day of a change
    std::time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return 0;
    return FileTimeFromUnixSeconds(static_cast<std::int64_t>(seconds)) + time.wMilliseconds * kTicksPerMillisecond;
}

FILETIME NextTriggerStart(const TASK_TRIGGER& t, FILETIME after)
{
    if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) return 0;
    const std::int64_t begin = DaysFromCivil(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
    if (t.TriggerType == TASK_TIME_TRIGGER_ONCE) {
        FILETIME start = LocalStart(begin, t.wStartHour, t.wStartMinute);
        return start > after ? start : 0;
    }
    if (t.TriggerType != TASK_TIME_TRIGGER_DAILY && t.TriggerType != TASK_TIME_TRIGGER_WEEKLY) return 0;

    const bool hasEnd = (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) != 0;
    const std::int64_t end = hasEnd ? DaysFromCivil(t.wEndYear, t.wEndMonth, t.wEndDay) : 0;
    SYSTEMTIME afterLocal = LocalSystemTimeFromFileTime(after);
    std::int64_t day = DaysFromCivil(afterLocal.wYear, afterLocal.wMonth, afterLocal.wDay) - 1;
    if (day < begin) day = begin;

    const bool weekly = t.TriggerType == TASK_TIME_TRIGGER_WEEKLY;
    const std::int64_t interval = weekly ? t.Type.Weekly.WeeksInterval : t.Type.Daily.DaysInterval;
    if (interval < 1) return 0;
    // Every start repeats within one period, plus the day before and after.
    const std::int64_t span = (weekly ? 7 * interval : interval) + 3;
    for (std::int64_t i = 0; i < span; ++i, ++day) {
        if (hasEnd && day > end) return 0;
        if (weekly) {
            if (((day - begin) / 7) % interval != 0) continue;
            if ((t.Type.Weekly.rgfDaysOfTheWeek & (1u << WeekdayFromDays(day))) == 0) continue;
        } else if ((day - begin) % interval != 0) {
            continue;
        }
        FILETIME start = LocalStart(day, t.wStartHour, t.wStartMinute);
        if (start > after) return start;
    }
    return 0;
}

} // namespace plat
