#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "platform/base/Clock.h"

namespace {

std::int64_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&t));
}

FILETIME TimeOfDay(int hour, int minute, int second)
{
    FILETIME ft = 0;
    EXPECT_TRUE(TimeOfDayToFileTime(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                                    static_cast<std::uint8_t>(second), ft));
    return ft;
}

CMonitorSettings SendingAt(int hour, int minute, int second)
{
    CMonitorSettings s;
    s.SetSendDataTime(TimeOfDay(hour, minute, second));
    return s;
}

class MonitorSettingsInZone : public ::testing::Test {
protected:
    testsupport::ScopedTimeZone m_zone{testsupport::kCentralEuropeTZ};
};

} // namespace

TEST(TimeOfDay, ConversionsAndComparison)
{
    EXPECT_EQ(TimeOfDay(13, 30, 15), plat::FileTimeFromUnixSeconds(13 * 3600 + 30 * 60 + 15));
    FILETIME untouched = 7;
    EXPECT_FALSE(TimeOfDayToFileTime(24, 0, 0, untouched));
    EXPECT_FALSE(TimeOfDayToFileTime(0, 60, 0, untouched));
    EXPECT_EQ(untouched, 7u);

    std::uint8_t h = 0, m = 0, s = 0;
    EXPECT_TRUE(FileTimeToTimeOfDay(plat::FileTimeFromUnixSeconds(Utc(2031, 7, 4, 23, 59, 58)) + 9999999, h, m, s));
    EXPECT_EQ(h, 23);
    EXPECT_EQ(m, 59);
    EXPECT_EQ(s, 58);

    // Only the time of day counts, not the date.
    const FILETIME lateEarlier = plat::FileTimeFromUnixSeconds(Utc(2020, 5, 1, 23, 0, 0));
    const FILETIME earlyLater = plat::FileTimeFromUnixSeconds(Utc(2024, 5, 9, 1, 0, 0));
    EXPECT_EQ(CompareTimeOfDay(lateEarlier, earlyLater), 1);
    EXPECT_EQ(CompareTimeOfDay(earlyLater, lateEarlier), -1);
    EXPECT_EQ(CompareTimeOfDay(TimeOfDay(1, 0, 0), earlyLater), 0);
    EXPECT_EQ(CompareTimeOfDay(TimeOfDay(1, 0, 1), TimeOfDay(1, 0, 0)), 1);
    EXPECT_EQ(CompareTimeOfDay(TimeOfDay(1, 0, 0), TimeOfDay(0, 59, 59)), 1);
}

TEST(TimeOfDay, UnconvertibleFileTimeGivesMidnightWithAWarning)
{
    testsupport::ScopedLogCapture capture;
    CMonitorSettings s;
    s.SetSendDataTime(0x8000000000000000ull);
    FILETIME out = 0;
    EXPECT_EQ(s.GetSendDataTime(out), TimeOfDay(0, 0, 0));
    ASSERT_FALSE(capture->Lines().empty());
    EXPECT_EQ(capture->Lines().back().level, "WARN");
    EXPECT_EQ(capture->Messages().back(),
              "The time 9223372036854775808 cannot be converted to a time of day; 00:00:00 is used.");
}

TEST(MonitorSettings, Constructors)
{
    FILETIME t = 0;
    CMonitorSettings byDefault;
    EXPECT_EQ(byDefault.GetId(), -1);
    EXPECT_TRUE(byDefault.IsEnabled());
    EXPECT_TRUE(byDefault.GetSendDataToServer());
    EXPECT_EQ(byDefault.GetSendDataTime(t), TimeOfDay(0, 1, 1));
    EXPECT_FALSE(byDefault.GetCollectUserActivityData());
    EXPECT_FALSE(byDefault.IsHourlyDetail());
    EXPECT_EQ(byDefault.GetMaxSendDataOffset(), 0);

    CMonitorSettings byId(12);
    EXPECT_EQ(byId.GetId(), 12);
    EXPECT_FALSE(byId.IsEnabled());
    EXPECT_FALSE(byId.GetSendDataToServer());
    EXPECT_EQ(byId.GetSendDataTime(t), TimeOfDay(0, 0, 0));

    MonitorSettingsRecord record;
    record.MonitorId = 99; // the id argument wins
    record.SendLogsToServer = 5;
    record.SendLogsTime = plat::FileTimeFromUnixSeconds(Utc(2019, 2, 3, 4, 5, 6));
    record.EnableUserActivity = 1;
    record.EnableHourlyDetail = 0;
    CMonitorSettings fromRecord(7, true, record);
    EXPECT_EQ(fromRecord.GetId(), 7);
    EXPECT_TRUE(fromRecord.IsEnabled());
    EXPECT_TRUE(fromRecord.GetSendDataToServer());
    EXPECT_EQ(fromRecord.GetSendDataTime(t), TimeOfDay(4, 5, 6));
    EXPECT_TRUE(fromRecord.GetCollectUserActivityData());
    EXPECT_FALSE(fromRecord.IsHourlyDetail());
    EXPECT_EQ(fromRecord.GetMaxSendDataOffset(), 0);
}

TEST(MonitorSettings, RecordIsByteExact)
{
    CMonitorSettings s(0x01020304);
    s.SetSendDataToServer(true);
    s.SetHourlyDetail(true);
    s.SetSendDataTime(plat::FileTimeFromUnixSeconds(Utc(2025, 6, 1, 13, 30, 15)));
    MonitorSettingsRecord record;
    s.GetRecord(record);
    EXPECT_EQ(record.SendLogsTime, TimeOfDay(13, 30, 15));

    const std::vector<std::uint8_t> expected = {
        0x04, 0x03, 0x02, 0x01,                         // MonitorId
        1,    0,    0,    0,                            // SendLogsToServer
        0,    0,    0,    0,                            // reserved
        0x80, 0xCD, 0x0A, 0x06, 0x50, 0xB2, 0x9D, 0x01, // 1970-01-01 13:30:15, low half then high half
        0,    0,    0,    0,                            // EnableUserActivity
        1,    0,    0,    0,                            // EnableHourlyDetail
    };
    ASSERT_EQ(record.ToBytes(), expected);

    // The reserved word is not read; the time comes back through SetSendDataTime.
    std::vector<std::uint8_t> wire = expected;
    wire[8] = 0xFF;
    const MonitorSettingsRecord back = MonitorSettingsRecord::FromBytes(wire);
    EXPECT_EQ(back.MonitorId, 0x01020304);
    EXPECT_EQ(back.SendLogsTime, record.SendLogsTime);
    EXPECT_EQ(back.EnableHourlyDetail, 1);
    CMonitorSettings restored(back.MonitorId, false, back);
    FILETIME t = 0;
    EXPECT_EQ(restored.GetSendDataTime(t), TimeOfDay(13, 30, 15));

    testsupport::ScopedLogCapture capture;
    wire.pop_back();
    EXPECT_THROW(MonitorSettingsRecord::FromBytes(wire), CQuorlanException);
}

TEST_F(MonitorSettingsInZone, LastSendLogsTime)
{
    struct Case {
        int sendHour, sendMinute;
        std::int64_t now, expected;
        const char* what;
    };
    const Case cases[] = {
        // Winter time, UTC+1. Send time 02:00.
        {2, 0, Utc(2026, 1, 15, 0, 59, 59), Utc(2026, 1, 14, 1, 0, 0), "01:59:59 gives yesterday's"},
        {2, 0, Utc(2026, 1, 15, 1, 0, 0), Utc(2026, 1, 14, 1, 0, 0), "exactly 02:00:00 gives yesterday's"},
        {2, 0, Utc(2026, 1, 15, 1, 0, 1), Utc(2026, 1, 15, 1, 0, 0), "02:00:01 gives today's"},
        {2, 0, Utc(2025, 12, 31, 23, 30, 0), Utc(2025, 12, 31, 1, 0, 0), "00:30 on New Year's day gives 31 December"},
        // Summer time begins 29 March 2026 at 02:00 CET. Send time 01:00 CET.
        {1, 0, Utc(2026, 3, 29, 8, 0, 0), Utc(2026, 3, 29, 0, 0, 0), "today's 01:00 is still winter time"},
        {1, 0, Utc(2026, 3, 29, 22, 30, 0), Utc(2026, 3, 29, 0, 0, 0), "00:30 CEST the day after: yesterday 01:00 CET"},
        // Winter time returns 25 October 2026 at 03:00 CEST. Send time 01:00 CEST.
        {1, 0, Utc(2026, 10, 25, 23, 30, 0), Utc(2026, 10, 24, 23, 0, 0), "00:30 CET the day after: yesterday 01:00 CEST"},
        {1, 0, Utc(2026, 10, 25, 12, 0, 0), Utc(2026, 10, 24, 23, 0, 0), "noon on the day of the change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CMonitorSettings s = SendingAt(c.sendHour, c.sendMinute, 0);
        EXPECT_EQ(s.GetLastSendLogsTime(c.now), c.expected);
    }
}

TEST_F(MonitorSettingsInZone, LastSendLogsTimeReadsTheClockForNowZero)
{
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(Utc(2026, 1, 15, 12, 0, 0)));
    plat::SetClock(&clock);
    const CMonitorSettings s = SendingAt(2, 0, 0);
    EXPECT_EQ(s.GetLastSendLogsTime(0), Utc(2026, 1, 15, 1, 0, 0));
    EXPECT_EQ(s.GetLastSendLogsTime(), Utc(2026, 1, 15, 1, 0, 0));
    plat::SetClock(nullptr);
}

TEST(TraceLogSettings, ConstructorsAndByteExactRecord)
{
    const CTraceLogSettings byDefault;
    EXPECT_EQ(byDefault.GetId(), -1);
    EXPECT_EQ(byDefault.GetLevel(), 2);
    EXPECT_EQ(byDefault.GetLogSizeLimit(), 1048576);
    EXPECT_EQ(byDefault.GetLogCountLimit(), 5);
    const CTraceLogSettings byId(4);
    EXPECT_EQ(byId.GetId(), 4);
    EXPECT_EQ(byId.GetLevel(), 2);
    EXPECT_EQ(byId.GetLogSizeLimit(), 1048576);
    EXPECT_EQ(byId.GetLogCountLimit(), 0);

    const std::vector<std::uint8_t> wire = {0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0x00, 0x00, 0x20, 0x00, 9, 0, 0, 0};
    const TraceLogSettingsRecord record = TraceLogSettingsRecord::FromBytes(wire);
    const CTraceLogSettings fromRecord(8, record);
    EXPECT_EQ(fromRecord.GetId(), 8);
    EXPECT_EQ(fromRecord.GetLevel(), 3);
    EXPECT_EQ(fromRecord.GetLogSizeLimit(), 0x200000);
    EXPECT_EQ(fromRecord.GetLogCountLimit(), 9);

    CTraceLogSettings s = fromRecord;
    s.SetId(-2);
    TraceLogSettingsRecord out;
    EXPECT_EQ(s.GetRecord(out).ToBytes(), wire);

    testsupport::ScopedLogCapture capture;
    EXPECT_THROW(TraceLogSettingsRecord::FromBytes(std::vector<std::uint8_t>(15, 0)), CQuorlanException);
}
