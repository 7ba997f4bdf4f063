#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

namespace {

// The monitoring record's first 24 bytes: id, send flag, reserved, send time,
// user activity.
Body& MonitorShort(Body& body) { return body.I32(21).I32(1).I32(0).I32(0x01020304).I32(0x05).I32(1); }

} // namespace

TEST(SettingsMsgs, GoldenBodiesReadAndWriteAlike)
{
    Body monitor;
    MonitorShort(monitor.Wide(u"x").I32(21).U8(1));
    Body monitor2;
    MonitorShort(monitor2.Wide(u"x").I32(21).U8(0)).I32(1);
    const GoldenCase cases[] = {
        // The older form has no hourly-detail flag: it reads as 0.
        {15, monitor,
         [](const CSMsg& m) {
             const auto& s = dynamic_cast<const CSetMonitorSettingsMsg&>(m);
             EXPECT_EQ(s.Text, u"x");
             EXPECT_EQ(s.SettingsId, 21);
             EXPECT_TRUE(s.Enabled);
             EXPECT_EQ(s.Record.MonitorId, 21);
             EXPECT_EQ(s.Record.SendLogsToServer, 1);
             EXPECT_EQ(s.Record.SendLogsTime, 0x0501020304u);
             EXPECT_EQ(s.Record.EnableUserActivity, 1);
             EXPECT_EQ(s.Record.EnableHourlyDetail, 0);
         }},
        {32, monitor2,
         [](const CSMsg& m) {
             const auto& s = dynamic_cast<const CSetMonitorSettings2Msg&>(m);
             EXPECT_FALSE(s.Enabled);
             EXPECT_EQ(s.Record.SendLogsTime, 0x0501020304u);
             EXPECT_EQ(s.Record.EnableHourlyDetail, 1);
         }},
        {16, Body().Wide(u"").I32(8).I32(8).I32(3).I32(1048576).I32(5),
         [](const CSMsg& m) {
             const auto& s = dynamic_cast<const CSetTraceLogSettingsMsg&>(m);
             EXPECT_EQ(s.SettingsId, 8);
             EXPECT_EQ(s.Record.Id, 8);
             EXPECT_EQ(s.Record.Level, 3);
             EXPECT_EQ(s.Record.LogSizeLimit, 1048576);
             EXPECT_EQ(s.Record.LogCountLimit, 5);
         }},
        {17, Body().U8(1), [](const CSMsg& m) { EXPECT_TRUE(dynamic_cast<const CEnableMonitorMsg&>(m).Enable); }},
        {33, Body().Wide(u"p").I32(2).I32(0).I32(5).I32(1).I32(0).I32(4).I32(6).I32(1).I32(3).U8(9).U8(8).U8(7),
         [](const CSMsg& m) {
             const auto& p = dynamic_cast<const CSetPolicyMsg&>(m);
             EXPECT_EQ(p.Text, u"p");
             EXPECT_EQ(p.Entries, (std::vector<PolicyEntry>{{0, 5, 1, {}}, {4, 6, 1, {9, 8, 7}}}));
         }},
        {39, Body().I32(2).I32(1).Text("a").I32(2).Text("\xE9x").I32(1).Text("b").I32(0),
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CConfigureClientMsg&>(m).Values,
                       (std::map<std::u16string, std::u16string>{{u"a", u"\u00e9x"}, {u"b", u""}}));
         }},
        {48, Body().I32(2).Wide(u"DEBUG").Wide(u"Comm").Wide(u"ERROR").Wide(u""),
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CClientLoggingMsg&>(m).Levels,
                       (std::vector<std::pair<std::u16string, std::u16string>>{{u"DEBUG", u"Comm"}, {u"ERROR", u""}}));
         }},
        {46, Body().I32(1704), [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CUDPPortMsg&>(m).Port, 1704); }},
    };
    ExpectGoldenBodies(cases);
}

// Monitoring bodies of the other form's size are left over, not read.
TEST(SettingsMsgs, MonitoringRecordSizeFollowsTheType)
{
    Body with24;
    MonitorShort(with24.Wide(u"").I32(1).U8(1));
    Bytes with28 = Body(with24).I32(1);
    struct Case {
        std::int32_t type;
        Bytes body;
        Raised expected;
    };
    const Case cases[] = {
        {15, with24, {}},
        {15, with28, {"The message packet was larger than expected", "CSetMonitorSettingsMsg::Deserialize"}},
        {32, with28, {}},
        {32, with24, {"The message packet was larger than expected", "CSetMonitorSettings2Msg::Deserialize"}},
    };
    CMessageFactory factory;
    for (const auto& c : cases) {
        auto m = factory.CreateMsg(c.type);
        EXPECT_EQ(SanityFailure([&] { Read(*m, c.body); }), c.expected) << "type " << c.type << ", " << c.body.size();
    }
}

// Counts and lengths that the body could not hold fail before anything is made.
TEST(SettingsMsgs, HostileCountsAndLengthsFail)
{
    const Raised smaller{"The message is smaller than expected.", "ReadBinary"};
    struct Case {
        const char* name;
        std::int32_t type;
        Bytes body;
        Raised expected;
    };
    const Case cases[] = {
        {"negative payload length", 33, Body().Wide(u"").I32(1).I32(4).I32(1).I32(1).I32(-1).Fill(8), smaller},
        {"payload beyond the body", 33, Body().Wide(u"").I32(1).I32(4).I32(1).I32(1).I32(9).Fill(8), smaller},
        {"entries beyond the body", 33, Body().Wide(u"").I32(-1).Fill(32), smaller},
        {"logger pairs beyond the body", 48, Body().I32(0x7FFFFFFF).Wide(u"a").Wide(u"b"), smaller},
        {"narrow string of 8,193 bytes", 39,
         Body().I32(1).I32(1).Text("k").I32(8193).Fill(8193, 'v'), {"String size out of range in protocol", "ReadString"}},
        {"narrow string of 8,192 bytes", 39, Body().I32(1).I32(1).Text("k").I32(8192).Fill(8192, 'v'), {}},
        {"port with a byte left over", 46, Body().I32(1).U8(0), {"The message packet was larger than expected", "CUDPPortMsg::Deserialize"}},
        {"port of two bytes", 46, Body().U8(1).U8(0), smaller},
    };
    CMessageFactory factory;
    for (const auto& c : cases) {
        auto m = factory.CreateMsg(c.type);
        EXPECT_EQ(SanityFailure([&] { Read(*m, c.body); }), c.expected) << c.name;
    }
}

TEST(SettingsMsgs, LaterDuplicateKeyWins)
{
    CConfigureClientMsg m;
    Read(m, Body().I32(2).I32(1).Text("a").I32(1).Text("1").I32(1).Text("a").I32(1).Text("2"));
    EXPECT_EQ(m.Values, (std::map<std::u16string, std::u16string>{{u"a", u"2"}}));
}

// Without a body there is nothing to read and nothing to refuse.
TEST(SettingsMsgs, MissingBodyLeavesPortAsItWas)
{
    CUDPPortMsg m;
    m.Port = 7;
    EXPECT_EQ(SanityFailure([&] { m.Deserialize(4, nullptr); }), Raised{});
    EXPECT_EQ(m.Port, 7);
}
