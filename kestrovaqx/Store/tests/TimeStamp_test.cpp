#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "kestrovaqx/Store/TimeStamp.h"
#include "platform/base/Clock.h"

namespace {

class ScopedTZ {
public:
    explicit ScopedTZ(const char* value)
    {
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", value, 1);
        tzset();
    }
    ~ScopedTZ()
    {
        if (m_old) setenv("TZ", m_old->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

} // namespace

TEST(TimeStamp, NewStampIsUnsetAndOffsetWritesAsSql)
{
    CTimeStamp fresh;
    EXPECT_EQ(fresh.Seconds, 0);
    EXPECT_EQ(fresh.UtcOffsetMinutes, INT_MAX);
    EXPECT_FALSE(fresh.IsOffsetSet());
    EXPECT_EQ(fresh.UTCOffsetToSQL(), u"NULL");
    EXPECT_EQ(CTimeStamp(5, -300).UTCOffsetToSQL(), u"-300");
    EXPECT_EQ(CTimeStamp(5, 0).UTCOffsetToSQL(), u"0");
}

// The offset is that of local standard time: summer time is not added.
TEST(TimeStamp, OffsetIsStandardTimeOfTheZone)
{
    {
        ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(CTimeStamp::GetUTCOffsetMins(), -300);
    }
    {
        ScopedTZ tz("IST-5:30");
        EXPECT_EQ(CTimeStamp::GetUTCOffsetMins(), 330);
    }
    {
        ScopedTZ tz("UTC0");
        EXPECT_EQ(CTimeStamp::GetUTCOffsetMins(), 0);
    }
}

TEST(TimeStamp, ClockFiguresComeFromTheInjectedClock)
{
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(1199185200));
    plat::SetClock(&clock);
    // 60 days since boot: beyond what a 32-bit millisecond count can hold.
    clock.SetSinceBoot(60ull * 86400 * plat::kTicksPerSecond);
    clock.SetProcessAge(90 * plat::kTicksPerSecond);

    const CTimeStamp now = CTimeStamp::Now();
    EXPECT_EQ(now.Seconds, 1199185200);
    EXPECT_EQ(now.UtcOffsetMinutes, 60);
    EXPECT_EQ(CTimeStamp::SecondsSinceBoot(), 60ll * 86400);
    EXPECT_EQ(CTimeStamp::ProcessAgeSeconds(), 90);
    plat::SetClock(nullptr);
}
