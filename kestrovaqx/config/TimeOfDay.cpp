#include "kestrovaqx/config/TimeOfDay.h"

#include "common/QXLog.h"
#include "platform/base/Clock.h"

namespace {

// The largest FILETIME the system turns into a calendar time.
constexpr FILETIME kMaxConvertible = 0x7FFFFFFFFFFFFFFFull;
constexpr std::uint64_t kTicksPerDay = 86400ull * plat::kTicksPerSecond;

std::uint32_t SecondOfDay(FILETIME time) { return static_cast<std::uint32_t>((time % kTicksPerDay) / plat::kTicksPerSecond); }

} // namespace

bool TimeOfDayToFileTime(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, FILETIME& out)
{
    if (hour > 23 || minute > 59 || second > 59) return false;
    out = plat::FileTimeFromUnixSeconds(hour * 3600 + minute * 60 + second);
    return true;
}

bool FileTimeToTimeOfDay(FILETIME time, std::uint8_t& hour, std::uint8_t& minute, std::uint8_t& second)
{
    if (time > kMaxConvertible) {
        hour = minute = second = 0;
        LogGlobal(qxlog::Warn(), u"The time {0:%I64u} cannot be converted to a time of day; 00:00:00 is used.", time);
        return false;
    }
    // 1601-01-01 starts a day, so the ticks within the day give the time of day.
    const std::uint32_t s = SecondOfDay(time);
    hour = static_cast<std::uint8_t>(s / 3600);
    minute = static_cast<std::uint8_t>(s / 60 % 60);
    second = static_cast<std::uint8_t>(s % 60);
    return true;
}

int CompareTimeOfDay(FILETIME a, FILETIME b)
{
    std::uint8_t ha, ma, sa, hb, mb, sb;
    FileTimeToTimeOfDay(a, ha, ma, sa);
    FileTimeToTimeOfDay(b, hb, mb, sb);
    const std::uint32_t x = ha * 3600u + ma * 60u + sa;
    const std::uint32_t y = hb * 3600u + mb * 60u + sb;
    return x > y ? 1 : x < y ? -1 : 0;
}
