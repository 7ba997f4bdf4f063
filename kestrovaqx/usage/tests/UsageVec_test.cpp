#include <gtest/gtest.h>

#include <string>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/usage/UsageVec.h"

namespace {

std::string Record(const std::string& values) { return "{" + values + "}"; }
std::string Repeat(const std::string& value, int times, const std::string& separator = " ")
{
    std::string text;
    for (int i = 0; i < times; ++i) text += (i ? separator : "") + value;
    return text;
}

} // namespace

TEST(UsageVecTest, TextFormIsBracesAroundBlankSeparatedValues)
{
    EXPECT_EQ(ToText(UsageVec{}), Record(Repeat("0", 96)));
    UsageVec vec;
    vec[0] = 15;
    vec[95] = 65535;
    EXPECT_EQ(ToText(vec), "{15 " + Repeat("0", 94) + " 65535}");
}

TEST(UsageVecTest, ReaderTakesRecordsWithAnyWhitespaceUntilTheEnd)
{
    UsageVec first;
    first[3] = 7;
    UsageVec second;
    second[95] = 1;
    const std::string text = " \r\n" + ToText(first) + ToText(second).replace(0, 1, "{\t\r\n ") + "\r\n\r\n";
    CUsageTextReader reader(text);
    UsageVec read;
    ASSERT_TRUE(reader.Read(read));
    EXPECT_EQ(read, first);
    ASSERT_TRUE(reader.Read(read));
    EXPECT_EQ(read, second);
    EXPECT_FALSE(reader.Read(read));
    EXPECT_EQ(read, second) << "the end leaves the record as it was";
}

TEST(UsageVecTest, MalformedRecordsRaise)
{
    testsupport::ScopedLogCapture log;
    const std::string cases[] = {
        " " + Repeat("0", 96) + "}",                  // no opening brace
        "{" + Repeat("0", 96),                        // cut short before the closing brace
        Record(Repeat("0", 95)),                      // a value short
        Record(Repeat("0", 97)),                      // a value too many
        Record("65536 " + Repeat("0", 95)),           // over 16 bits
        Record("-1 " + Repeat("0", 95)),              // signed
        Record(std::string(40, '9') + " " + Repeat("0", 95)),
        Record("x " + Repeat("0", 95)),
    };
    for (const std::string& text : cases) {
        CUsageTextReader reader(text);
        UsageVec vec;
        EXPECT_THROW(reader.Read(vec), CQuorlanException) << text;
    }
}

TEST(UsageVecTest, PartialUsageRoundTripsAndRefusesWhatIsNotThreeLines)
{
    PartialUsage partial;
    partial.year = 2026;
    partial.month = 12;
    partial.day = 14;
    partial.lastMinute = 601;
    partial.usage[40] = 2;
    const std::string text = ToText(partial);
    EXPECT_EQ(text, "2026 12 14\r\n601\r\n" + ToText(partial.usage) + "\r\n");
    const PartialUsage back = ParsePartialUsage(text);
    EXPECT_EQ(back.year, 2026);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 14);
    EXPECT_EQ(back.lastMinute, 601);
    EXPECT_EQ(back.usage, partial.usage);

    testsupport::ScopedLogCapture log;
    const std::string record = ToText(UsageVec{});
    const std::string bad[] = {
        "",
        "2026 12\r\n",
        "2026 13 14\r\n601\r\n" + record,
        "2026 12 0\r\n601\r\n" + record,
        "2026 12 14\r\n1440\r\n" + record,
        "2026 12 14\r\n601\r\n",
        "2026 12 14\r\n601\r\n" + record.substr(0, record.size() - 1),
        "2026 12 14\r\n601\r\n" + record + "\r\n{",
    };
    for (const std::string& t : bad) EXPECT_THROW(ParsePartialUsage(t), CQuorlanException) << t;
}
