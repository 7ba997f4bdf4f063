#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/Store/RollupRecord.h"
#include "kestrovaqx/Store/Version4Records.h"
#include "kestrovaqx/Store/Version4Rollup.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/MonitoringDataMsgs.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;
using namespace std::string_literals;

namespace {

Body& F32(Body& body, float value) { return body.I32(std::bit_cast<std::int32_t>(value)); }
Body& I64(Body& body, std::uint64_t value)
{
    return body.I32(static_cast<std::int32_t>(value & 0xFFFFFFFF)).I32(static_cast<std::int32_t>(value >> 32));
}

// A text in a fixed array of `units` units, zero after its end.
Body& FixedText(Body& body, std::u16string_view text, std::size_t units)
{
    return body.Units(text).Fill(2 * (units - text.size()));
}

Bytes Counted(std::int32_t count, std::size_t bytes, std::uint8_t value = 0x5A)
{
    return Body().I32(count).Fill(bytes, value);
}

// A body of the type with one record, all of whose bytes are 0x5A.
Bytes OneRecord(std::int32_t type)
{
    switch (type) {
    case 31: return Counted(1, 52);
    case 25: return Counted(1, 20);
    case 24: return Counted(1, 396);
    case 10: return Counted(1, 16);
    case 23: return Counted(1, 48);
    case 13: return Body().I32(1).Fill(16, 0x5A).I32(0).I32(0);
    default: return Body().I32(1).Fill(520, 0x5A).I32(0);
    }
}

template <std::size_t N>
std::array<std::uint8_t, N> Filled(std::uint8_t value)
{
    std::array<std::uint8_t, N> record{};
    record.fill(value);
    return record;
}

} // namespace

TEST(MonitoringDataMsgs, GoldenBodiesReadAndWriteAlike)
{
    Body rollup;
    rollup.I32(1).U8(1).U8(3).U8(0xD9).U8(0x07);
    for (float hours : {1.5f, 0.25f, 0.f, 0.f, 1.f, 0.f, 0.5f, 0.75f, 0.125f, 0.f, 0.f}) F32(rollup, hours);
    rollup.I32(24);

    Body activity;
    activity.I32(2);
    I64(I64(activity, 0x01C99A0000000000ull), 0x01C99A0100000000ull).U8(1).Fill(3);
    I64(I64(activity, 0x01C99A0100000000ull), 0x01C99A0200000000ull).U8(3).Fill(3);

    Body exception;
    I64(exception.I32(1), 0x01C99A0000000000ull);
    FixedText(exception, u"Disk full", 128);
    FixedText(exception, u"alice", 64).I32(-5);

    Body traceLogs;
    FixedText(traceLogs.I32(2), u"/var/log/kestrova/qx.log", 260).I32(3).Text("abc");
    FixedText(traceLogs, u"/var/log/kestrova/qx.log.1", 260).I32(0);

    const GoldenCase cases[] = {
        {31, rollup,
         [](const CSMsg& m) {
             const auto& records = dynamic_cast<const CClientSSData2Msg&>(m).Records;
             ASSERT_EQ(records.size(), 1u);
             Version4RollupRecord expected;
             expected.Day = 1;
             expected.Month = 3;
             expected.Year = 2009;
             expected.CPUOn = 1.5f;
             expected.CPUSuspend = 0.25f;
             expected.DisplayOn = 1.f;
             expected.DisplayOff = 0.5f;
             expected.UserIdle = 0.75f;
             expected.UserActive = 0.125f;
             expected.HourOfDay = 24;
             EXPECT_EQ(records[0], expected);
         }},
        {25, activity,
         [](const CSMsg& m) {
             const auto& records = dynamic_cast<const CClientUserActivityDataMsg&>(m).Records;
             EXPECT_EQ(records, (std::vector<Version4UserRecord>{{0x01C99A0000000000ull, 0x01C99A0100000000ull, 1},
                                                                 {0x01C99A0100000000ull, 0x01C99A0200000000ull, 3}}));
         }},
        {24, exception,
         [](const CSMsg& m) {
             const auto& records = dynamic_cast<const CClientExceptionDataMsg&>(m).Records;
             EXPECT_EQ(records, (std::vector<Version4ExceptionRecord>{{0x01C99A0000000000ull, u"Disk full", u"alice", -5}}));
         }},
        {29, traceLogs,
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CClientTraceLogsMsg&>(m).Files,
                       (std::vector<TraceLogFile>{{u"/var/log/kestrova/qx.log", {'a', 'b', 'c'}},
                                                  {u"/var/log/kestrova/qx.log.1", {}}}));
         }},
        {10, Counted(2, 32),
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CClientLogsMsg&>(m).Records, std::vector<LegacyLogRecord>(2, Filled<16>(0x5A)));
         }},
        {23, Counted(1, 48),
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CClientSystemStateDataMsg&>(m).Records,
                       std::vector<LegacySystemStateRecord>(1, Filled<48>(0x5A)));
         }},
        {13, Body().I32(1).Fill(16, 1).I32(0).I32(2).Fill(56, 3),
         [](const CSMsg& m) {
             const auto& logs = dynamic_cast<const CClientDetailLogsMsg&>(m);
             EXPECT_EQ(logs.First, std::vector<LegacyLogRecord>(1, Filled<16>(1)));
             EXPECT_TRUE(logs.Second.empty());
             EXPECT_EQ(logs.Third, std::vector<LegacyDetailRecord>(2, Filled<28>(3)));
         }},
    };
    ExpectGoldenBodies(cases);
}

// The batches the monitoring hands over become the wire records, and the batch
// is left empty.
TEST(MonitoringDataMsgs, BatchesTravelAsTheStoresRecords)
{
    testsupport::ScopedTimeZone zone(testsupport::kCentralEuropeTZ);
    CRollupRecord hour; // 2009-03-01 23:00 CET
    hour.StartTime = 1235944800;
    hour.EndTime = hour.StartTime + 3600;
    CRollupRecord day; // 2009-03-02 00:00 CET, 90 minutes with the CPU on
    day.StartTime = 1235948400;
    day.EndTime = day.StartTime + 86400;
    day.CPUOn = 5400;
    std::vector<Version4RollupRecord> rollups{AsVersion4Rollup(hour, true), AsVersion4Rollup(day, false)};
    CClientSSData2Msg rollupMsg(rollups);
    EXPECT_TRUE(rollups.empty());
    const Bytes rollupBody = Serialized(rollupMsg);
    ASSERT_EQ(rollupBody.size(), 4u + 2 * 52);
    EXPECT_EQ(rollupBody[4 + 48], 24);
    EXPECT_EQ(rollupBody[4 + 52], 2);
    EXPECT_EQ(rollupBody[4 + 52 + 48], 0);
    Bytes cpuOn(rollupBody.begin() + 4 + 52 + 4, rollupBody.begin() + 4 + 52 + 8);
    EXPECT_EQ(cpuOn, Bytes(Body().I32(std::bit_cast<std::int32_t>(1.5f))));

    CExceptionRecord failure(ExcGeneralError, u"bob", std::u16string(200, u'x'));
    failure.SetTime(CTimeStamp(1235920830, 60));
    std::vector<Version4ExceptionRecord> exceptions{AsVersion4Exception(failure)};
    CClientExceptionDataMsg exceptionMsg(exceptions);
    EXPECT_TRUE(exceptions.empty());

    CMessageFactory factory;
    auto rollupsRead = factory.CreateMsg(31);
    Read(*rollupsRead, rollupBody);
    EXPECT_EQ(dynamic_cast<const CClientSSData2Msg&>(*rollupsRead).Records, rollupMsg.Records);
    auto exceptionsRead = factory.CreateMsg(24);
    Read(*exceptionsRead, Serialized(exceptionMsg));
    const auto& arrived = dynamic_cast<const CClientExceptionDataMsg&>(*exceptionsRead).Records;
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].Description, std::u16string(127, u'x'));
    EXPECT_EQ(arrived[0].User, u"bob");
}

// Received records are their writers' images: a state byte beside padding that
// is not zero, a text that fills its array without a NUL, units after a NUL.
TEST(MonitoringDataMsgs, RecordImagesReadAsTheirWriterWouldWriteThem)
{
    Body activity;
    I64(I64(activity.I32(1), 1), 2).U8(1).U8(0xEE).U8(0xEE).U8(0xEE);
    Body exception;
    I64(exception.I32(1), 1).Units(std::u16string(128, u'd'));
    exception.Units(u"al").I32(0).Units(u"zz").Fill(2 * 58).I32(7);
    Body traceLog;
    traceLog.I32(1).Units(std::u16string(260, u'p')).I32(0);

    CMessageFactory factory;
    auto users = factory.CreateMsg(25);
    Read(*users, activity);
    EXPECT_EQ(dynamic_cast<const CClientUserActivityDataMsg&>(*users).Records[0].UserState, 1);
    Bytes written = Serialized(*users);
    EXPECT_EQ(Bytes(written.end() - 4, written.end()), (Bytes{1, 0, 0, 0}));

    auto exceptions = factory.CreateMsg(24);
    Read(*exceptions, exception);
    const auto& record = dynamic_cast<const CClientExceptionDataMsg&>(*exceptions).Records[0];
    EXPECT_EQ(record.Description, std::u16string(127, u'd'));
    EXPECT_EQ(record.User, u"al");
    written = Serialized(*exceptions);
    EXPECT_EQ(Bytes(written.begin() + 4 + 264 + 4, written.begin() + 4 + 392), Bytes(124, 0));

    auto logs = factory.CreateMsg(29);
    Read(*logs, traceLog);
    EXPECT_EQ(dynamic_cast<const CClientTraceLogsMsg&>(*logs).Files[0].Path, std::u16string(259, u'p'));
    const CClientTraceLogsMsg sent(std::vector<TraceLogFile>{{std::u16string(300, u'q'), {1}}, {u"a\0b"s, {}}});
    EXPECT_EQ(sent.Files[0].Path, std::u16string(259, u'q'));
    EXPECT_EQ(sent.Files[1].Path, u"a");
}

// Records that a list's count announces but the body cannot hold fail at once;
// nothing of such a body stays in the message.
TEST(MonitoringDataMsgs, ListsThatDoNotFitFailAtOnce)
{
    const Raised smaller{"The message is smaller than expected.", "ReadBinary"};
    auto larger = [](const char* site) { return Raised{"The message packet was larger than expected", site}; };
    struct Case {
        const char* name;
        std::int32_t type;
        Bytes body;
        Raised expected;
    };
    const Case cases[] = {
        {"rollups: three announced, room for two", 31, Counted(3, 2 * 52), larger("CClientSSData2Msg::Deserialize")},
        {"rollups: three announced, none there", 31, Counted(3, 0), smaller},
        {"user activity: three announced, room for two", 25, Counted(3, 2 * 20),
         larger("CClientUserActivityDataMsg::Deserialize")},
        // 0x40000001 records of 396 bytes are 396 bytes in 32 bits.
        {"exceptions: a count whose size wraps in 32 bits", 24, Counted(0x40000001, 396),
         larger("CClientExceptionDataMsg::Deserialize")},
        {"old logs: three announced, none there", 10, Counted(3, 0), smaller},
        {"old states: a record too many", 23, Counted(1, 49), larger("CClientSystemStateDataMsg::Deserialize")},
        {"a body shorter than the count", 31, Bytes{1, 0, 0}, larger("CClientSSData2Msg::Deserialize")},
        {"no body", 31, {}, {}},
        // Its first list's records hold what would read as an empty second and third list.
        {"detail logs: a first list that does not fit", 13, Body().I32(2).Fill(16), larger("CClientDetailLogsMsg::Deserialize")},
        {"detail logs: a third list that does not fit", 13, Body().I32(0).I32(0).I32(1).Fill(27),
         larger("CClientDetailLogsMsg::Deserialize")},
        {"detail logs: a body that ends after the first list", 13, Body().I32(1).Fill(16), {}},
        {"detail logs: a part of the next count", 13, Body().I32(1).Fill(16).U8(0), larger("CClientDetailLogsMsg::Deserialize")},
        {"trace logs: content beyond the body", 29, Body().I32(1).Fill(520).I32(4).Text("abc"),
         larger("CClientTraceLogsMsg::Deserialize")},
        {"trace logs: a negative length", 29, Body().I32(1).Fill(520).I32(-1).Text("abc"),
         larger("CClientTraceLogsMsg::Deserialize")},
        {"trace logs: an entry's path cut short", 29, Body().I32(1).Fill(300), larger("CClientTraceLogsMsg::Deserialize")},
        {"trace logs: two announced, one there", 29, Body().I32(2).Fill(520).I32(0), smaller},
        {"trace logs: content announced, none there", 29, Body().I32(1).Fill(520).I32(4), smaller},
    };
    CMessageFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = factory.CreateMsg(c.type);
        // A message that held records before the bad body keeps none of either.
        Read(*message, OneRecord(c.type));
        ASSERT_GT(message->GetSize(), factory.CreateMsg(c.type)->GetSize());
        EXPECT_EQ(SanityFailure([&] { Read(*message, c.body); }), c.expected);
        if (c.expected != Raised{}) {
            EXPECT_EQ(message->GetSize(), factory.CreateMsg(c.type)->GetSize());
        }
    }
}
