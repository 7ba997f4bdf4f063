#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/Version4Records.h"
#include "kestrovaqx/Store/tests/StoreTestSupport.h"
#include "platform/base/Clock.h"

using storetest::SanityText;

TEST(Version4Records, UserRecordIsTwentyLittleEndianBytes)
{
    Version4UserRecord record;
    record.Start = 0x0102030405060708ull;
    record.End = 0x1112131415161718ull;
    record.UserState = 1;
    const std::vector<std::uint8_t> expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
                                                0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x01, 0x00, 0x00, 0x00};
    const auto bytes = record.ToBytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST(Version4Records, ExceptionRecordIs396BytesWithCutTerminatedTexts)
{
    Version4ExceptionRecord record;
    record.Time = 0x00000000CAFEBABEull;
    record.Description = std::u16string(300, u'd');
    // 62 units, then a surrogate pair that would straddle the 63-unit limit.
    record.User = std::u16string(62, u'u') + u"\U0001F600";
    record.Code = -5;
    const auto bytes = record.ToBytes();
    ASSERT_EQ(bytes.size(), 396u);

    std::vector<std::uint8_t> expected(396, 0);
    const std::uint8_t time[] = {0xBE, 0xBA, 0xFE, 0xCA};
    std::copy(std::begin(time), std::end(time), expected.begin());
    for (std::size_t i = 0; i < 127; ++i) expected[8 + 2 * i] = 'd';   // unit 127 stays the terminator
    for (std::size_t i = 0; i < 62; ++i) expected[264 + 2 * i] = 'u';  // the pair is left out whole
    expected[392] = 0xFB;
    expected[393] = expected[394] = expected[395] = 0xFF;
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST(Version4Records, TimesAreLocalClockTimeWrittenAsUtc)
{
    testsupport::ScopedTimeZone zone(testsupport::kCentralEuropeTZ);
    // 2009-03-01 15:20:30 UTC is 16:20:30 CET; 2009-07-01 12:00 UTC is 14:00 CEST.
    EXPECT_EQ(UTCToVersion4TimeStamp(1235920830), 128803980300000000ull);
    EXPECT_EQ(UTCToVersion4TimeStamp(1246449600), plat::FileTimeFromUnixSeconds(1246456800));
    EXPECT_EQ(SanityText([] { UTCToVersion4TimeStamp(-1); }), "Call to localtime_s failed.");

    CExceptionRecord exception(ExcGeneralError, std::u16string(70, u'n'), std::u16string(200, u'x'));
    exception.SetTime(CTimeStamp(1235920830, 60));
    const Version4ExceptionRecord converted = AsVersion4Exception(exception);
    EXPECT_EQ(converted.Time, 128803980300000000ull);
    EXPECT_EQ(converted.Description, std::u16string(127, u'x'));
    EXPECT_EQ(converted.User, std::u16string(63, u'n'));
    EXPECT_EQ(converted.Code, ExcGeneralError);
}

TEST(Version4Records, UserStatesMapToVersion4Values)
{
    EXPECT_EQ(AsVersion4UserState(StateUnknown), 3);
    EXPECT_EQ(AsVersion4UserState(StateUserActive), 0);
    EXPECT_EQ(AsVersion4UserState(StateUserIdle), 1);
    EXPECT_EQ(SanityText([] { AsVersion4UserState(StateOn); }), "Invalid version 4 user state.");
}
