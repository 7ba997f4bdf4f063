#pragma once
// Sets $TZ for one test (and calls tzset), restoring the old value afterwards, so
// local-time and daylight-saving logic runs against a known zone. POSIX rule
// strings ("CET-1CEST,M3.5.0,M10.5.0/3") need no time-zone database.
#include <string>

#include "platform/taskscheduler/TaskScheduler.h"

namespace testsupport {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::string m_oldValue;
    bool m_hadOldValue = false;
};

// Central Europe: CET, CEST from the last Sunday of March 02:00 to the last Sunday
// of October 03:00.
inline constexpr const char* kCentralEuropeTZ = "CET-1CEST,M3.5.0,M10.5.0/3";

// The moment a wall-clock time of the zone set names.
inline FILETIME LocalFileTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second = 0)
{
    SYSTEMTIME t;
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return plat::FileTimeFromLocalSystemTime(t);
}

} // namespace testsupport
