#include "kestrovaqx/Store/TimeStamp.h"

#include <ctime>
#include <mutex>

#include "common/StringHelpers.h"
#include "platform/base/Clock.h"

CTimeStamp CTimeStamp::Now()
{
    return CTimeStamp(plat::Clock().NowUnixSeconds(), GetUTCOffsetMins());
}

std::int32_t CTimeStamp::GetUTCOffsetMins()
{
    // tzset re-reads TZ and writes the process-wide 'timezone'; serialise readers.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    tzset();
    return static_cast<std::int32_t>(-timezone / 60);
}

std::int64_t CTimeStamp::SecondsSinceBoot()
{
    return static_cast<std::int64_t>(plat::Clock().SinceBoot() / plat::kTicksPerSecond);
}

std::int64_t CTimeStamp::ProcessAgeSeconds()
{
    return static_cast<std::int64_t>(plat::Clock().ProcessAge() / plat::kTicksPerSecond);
}

std::u16string CTimeStamp::UTCOffsetToSQL() const
{
    return IsOffsetSet() ? IntToString(UtcOffsetMinutes) : std::u16string(u"NULL");
}
