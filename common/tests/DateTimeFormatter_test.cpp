#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/IntlHelper/DateTimeFormatter.h"
#include "common/QuorlanException.h"
#include "platform/base/Clock.h"

namespace {

// Central European time with its daylight-saving rule, so no zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::int64_t kWinter = 1235902830; // 2009-03-01T10:20:30Z, a Sunday
constexpr std::int64_t kSummer = 1246443630; // 2009-07-01T10:20:30Z, a Wednesday

class DateTimeFormatterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ")) m_oldTz = tz;
        ::setenv("TZ", kCentralEurope, 1);
        ::tzset();
        m_oldLocale = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, "C");
    }
    void TearDown() override
    {
        if (m_oldTz)
            ::setenv("TZ", m_oldTz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        std::setlocale(LC_ALL, m_oldLocale.c_str());
        plat::SetClock(nullptr);
    }

    CDateTimeFormatter m_formatter;
    std::optional<std::string> m_oldTz;
    std::string m_oldLocale;
};

TEST_F(DateTimeFormatterTest, StylesZeroToFourInLocalTime)
{
    const struct {
        std::int32_t style;
        std::int64_t time;
        const char16_t* text;
    } cases[] = {
        {0, kWinter, u"11:20:30"},
        {1, kWinter, u"Sun Mar  1 11:20:30 2009"},
        {2, kWinter, u"Sunday, March 01, 2009 11:20:30"},
        {3, kWinter, u"03/01/09"},
        {4, kWinter, u"Sunday, March 01, 2009"},
        {0, kSummer, u"12:20:30"}, // daylight saving
        {2, kSummer, u"Wednesday, July 01, 2009 12:20:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(m_formatter.FormatDateTime(c.style, c.time), c.text) << c.style;
}

TEST_F(DateTimeFormatterTest, UnknownStyleRaises)
{
    for (std::int32_t style : {5, -1}) {
        try {
            m_formatter.FormatDateTime(style, kWinter);
            FAIL() << style;
        } catch (const CIntlHelperException& e) {
            EXPECT_EQ(e.GetMessage(), u"Invalid date/time format");
            EXPECT_EQ(e.GetCode(), kIntlBadFormat);
        }
    }
}

TEST_F(DateTimeFormatterTest, TimeZoneFollowsTheClockAndDaylightSaving)
{
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(kWinter));
    plat::SetClock(&clock);
    EXPECT_EQ(m_formatter.GetTimeZone(), u"+0100");
    clock.SetNow(plat::FileTimeFromUnixSeconds(kSummer));
    EXPECT_EQ(m_formatter.GetTimeZone(), u"+0200");
}

TEST_F(DateTimeFormatterTest, SystemTimeFieldsAndTmConversions)
{
    SYSTEMTIME st;
    st.wYear = 2009;
    st.wMonth = 3;
    st.wDayOfWeek = 0;
    st.wDay = 1;
    st.wHour = 10;
    st.wMinute = 20;
    st.wSecond = 30;
    st.wMilliseconds = 999;
    // The fields are formatted as they stand, whatever the time zone.
    EXPECT_EQ(m_formatter.FormatDateTime(1, st), u"Sun Mar  1 10:20:30 2009");
    EXPECT_EQ(m_formatter.FormatDateTime(4, st), u"Sunday, March 01, 2009");

    std::tm tm{};
    tm.tm_year = 109;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 10;
    SYSTEMTIME back = TmToSYSTEMTIME(tm);
    EXPECT_EQ(back.wYear, 2009);
    EXPECT_EQ(back.wMonth, 3);
    EXPECT_EQ(back.wDay, 1);
    EXPECT_EQ(back.wHour, 10);
    EXPECT_EQ(back.wMilliseconds, 0);

    std::tm local = AsTMStruct(kWinter);
    EXPECT_EQ(local.tm_hour, 11);
    EXPECT_EQ(local.tm_wday, 0);
    EXPECT_EQ(local.tm_isdst, 0);
}

} // namespace
