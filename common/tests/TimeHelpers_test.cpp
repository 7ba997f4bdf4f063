#include "common/TimeHelpers.h"

#include <gtest/gtest.h>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/TimeZone.h"

namespace {

// 2021-03-04 05:06:07 UTC, a Thursday.
constexpr std::int64_t kTime = 1614834367;
constexpr std::int64_t kLastTime = 32535215999; // 3000-12-31 23:59:59 UTC

TEST(TimeHelpersTest, FormatTimeTextInLocalTimeNeverPastTheBuffer)
{
    testsupport::ScopedTimeZone tz("Europe/Berlin");
    char16_t buffer[24];
    const struct {
        std::size_t bytes;
        bool result;
        std::u16string text; // what the buffer then holds
    } cases[] = {
        {40, true, u"2021-03-04 06:06:07"}, // 19 characters and the terminator: just fits
        {38, false, u"2021-03-04 06:06:0"},
        {2, false, u""},
        {3, false, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(FormatTimeText(kTime, buffer, c.bytes), c.result);
        EXPECT_EQ(std::u16string(buffer), c.text);
        EXPECT_EQ(buffer[c.bytes / 2], u'#'); // nothing written past the buffer
    }
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_FALSE(FormatTimeText(kTime, buffer, 1));
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_FALSE(FormatTimeText(-1, buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], u'\0');
}

TEST(TimeHelpersTest, VariantTimeOfUtcWithOffset)
{
    EXPECT_DOUBLE_EQ(AsVariantTime(0, 0), 25569.0);
    EXPECT_DOUBLE_EQ(AsVariantTime(0, 90), 25569.0 + 1.5 / 24);
    EXPECT_DOUBLE_EQ(AsVariantTime(86400, -720), 25569.5);
    EXPECT_DOUBLE_EQ(AsVariantTime(kTime, 0), 44259.0 + (5 * 3600 + 6 * 60 + 7) / 86400.0);
    EXPECT_DOUBLE_EQ(AsVariantTime(kLastTime, 0), 402133.0 + 86399.0 / 86400.0);

    testsupport::ScopedLogCapture log;
    EXPECT_THROW(AsVariantTime(0, -1), CQuorlanException);
    EXPECT_THROW(AsVariantTime(kLastTime + 1, 0), CQuorlanException);
    EXPECT_TRUE(log->Contains("Call to gmtime_s failed."));
}

TEST(TimeHelpersTest, SystemTimeInLocalTime)
{
    testsupport::ScopedTimeZone tz("America/New_York");
    const SYSTEMTIME st = AsSYSTEMTIME(kTime);
    EXPECT_EQ(st.wYear, 2021);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 4);
    EXPECT_EQ(st.wDayOfWeek, 4);
    EXPECT_EQ(st.wHour, 0);
    EXPECT_EQ(st.wMinute, 6);
    EXPECT_EQ(st.wSecond, 7);
    EXPECT_EQ(st.wMilliseconds, 0);

    testsupport::ScopedLogCapture log;
    EXPECT_THROW(AsSYSTEMTIME(-5), CQuorlanException);
    EXPECT_TRUE(log->Contains("Call to localtime_s failed."));
}

} // namespace
