#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrovaqx/config/ProfileSettings.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/PowerMsgs.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

namespace {

// A text in a fixed array of `units`, zero-filled after it.
Body& Fixed(Body& body, std::u16string_view text, std::size_t units)
{
    return body.Units(text).Fill(2 * (units - text.size()));
}

// The task record's image from its layout, reserved bytes zero.
Bytes TaskImage(std::uint8_t days, std::u16string_view message)
{
    Body body;
    body.I32(1).I32(2).I32(0).I32(0x12345678).I32(0x9A).Fill(24).U8(days).Fill(3);
    body.I32(0).I32(7).I32(1).I32(1).I32(0).I32(4).I32(5).I32(2);
    return Fixed(body, message, 512);
}

// The scheme record of the message: id, name, then the eight timeouts.
Bytes SchemeImage(std::int32_t id, std::u16string_view name)
{
    Body body;
    body.I32(id);
    Fixed(body, name, 32);
    for (std::int32_t t = 1; t <= 8; ++t) body.I32(60 * t);
    return body;
}

// A profile body up to its task count.
Body ProfileHead()
{
    Body body;
    body.Wide(u"ignored").I32(17).U8(1).Wide(u"Office hours").U8(1).U8(0).U8(1);
    return body;
}

} // namespace

TEST(PowerMsgs, GoldenBodiesReadAndWriteAlike)
{
    Body shutdown;
    Fixed(shutdown, u"Closing in 5 minutes", 512).I32(1).I32(5).I32(1);
    Body suspend;
    Fixed(suspend, u"Sleeping \u00e9", 512).I32(3);
    Body profile = ProfileHead();
    profile.I32(2).Raw(TaskImage(0x7F, u"Going off")).Raw(TaskImage(0x41, u"")).I32(1).Raw(SchemeImage(3, u"Quiet"));
    const GoldenCase cases[] = {
        {3, shutdown,
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CShutdownMsg&>(m).Order, (ShutdownOrder{u"Closing in 5 minutes", 1, 5, 1}));
         }},
        {4, suspend,
         [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CSuspendMsg&>(m).Order, (SuspendOrder{u"Sleeping \u00e9", 3})); }},
        {45, suspend,
         [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CStandbyMsg&>(m).Order, (SuspendOrder{u"Sleeping \u00e9", 3})); }},
        {2, Body().I32(-3).Fill(4351, 0x11).U8(0x22),
         [](const CSMsg& m) {
             const auto& p = dynamic_cast<const CSetProfileMsg&>(m);
             EXPECT_EQ(p.Value, -3);
             EXPECT_EQ(p.Record[4351], 0x22);
         }},
        {18, Body().U8(1), [](const CSMsg& m) { EXPECT_TRUE(dynamic_cast<const CEnableProfileMsg&>(m).Enable); }},
        {14, profile,
         [](const CSMsg& m) {
             const auto& p = dynamic_cast<const CSetProfile2Msg&>(m);
             EXPECT_EQ(p.Text, u"ignored");
             EXPECT_EQ(p.ProfileId, 17);
             EXPECT_TRUE(p.Enforce);
             EXPECT_EQ(p.Description, u"Office hours");
             EXPECT_TRUE(p.ShowIcon);
             EXPECT_FALSE(p.AllowCustomScheme);
             EXPECT_TRUE(p.RequirePasswordOnWake);
             ASSERT_EQ(p.Tasks.size(), 2u);
             const auto& t = p.Tasks[0];
             EXPECT_EQ(t.Kind, ProfileTaskSettings::SetPowerState);
             EXPECT_EQ(t.WakeClientForChange, ProfileTaskSettings::DoNotWakeForChange);
             EXPECT_EQ(t.TimeOfDay, 0x9A12345678u);
             EXPECT_EQ(t.SchemeId, 7);
             EXPECT_EQ(t.AllowUserSkip, 1);
             EXPECT_EQ(t.MaxDelayHours, 4);
             EXPECT_EQ(t.MessageDisplayMinutes, 5);
             EXPECT_EQ(t.PowerState, ProfileTaskSettings::Hibernate);
             EXPECT_EQ(t.Message, u"Going off");
             // Every day, then Monday and Sunday only.
             using P = ProfileTaskSettings;
             EXPECT_EQ(t.DaysOfWeek, P::Monday | P::Tuesday | P::Wednesday | P::Thursday | P::Friday | P::Saturday | P::Sunday);
             EXPECT_EQ(p.Tasks[1].DaysOfWeek, P::Monday | P::Sunday);
             ASSERT_EQ(p.Schemes.size(), 1u);
             EXPECT_EQ(Bytes(p.Schemes[0].begin(), p.Schemes[0].end()), SchemeImage(3, u"Quiet"));
         }},
    };
    ExpectGoldenBodies(cases);
}

// The notice array always travels whole; a full array without a NUL keeps 511
// units, and never half of a surrogate pair.
TEST(PowerMsgs, OrderTextsEndInsideTheirArray)
{
    const std::u16string text511(511, u'a');
    std::u16string pairAtEnd(510, u'a');
    pairAtEnd += u"\xD83D\xDE00";
    struct Case {
        std::u16string sent; // exactly the array's units when 512
        std::u16string read;
    };
    const Case cases[] = {
        {text511, text511},
        {std::u16string(512, u'b'), std::u16string(511, u'b')},
        {pairAtEnd, std::u16string(510, u'a')},
    };
    for (const auto& c : cases) {
        Body body;
        Fixed(body, c.sent, 512).I32(9);
        CSuspendMsg m;
        Read(m, body);
        EXPECT_EQ(m.Order.Notice, c.read);
        EXPECT_EQ(Serialized(m).size(), SuspendOrder::kSize);
    }
    CShutdownMsg written;
    written.Order.Notice = std::u16string(600, u'c');
    const Bytes bytes = Serialized(written);
    ASSERT_EQ(bytes.size(), ShutdownOrder::kSize);
    EXPECT_EQ(bytes[2 * 510], u'c');
    EXPECT_EQ(bytes[2 * 511], 0);
}

TEST(PowerMsgs, ProfileCountsBeyondTheBodyReadNothing)
{
    struct Case {
        const char* name;
        Bytes body;
        Raised expected;
    };
    const Raised larger{"The message packet was larger than expected", "CSetProfile2Msg::Deserialize"};
    const Raised smaller{"The message is smaller than expected.", "CSetProfile2Msg::Deserialize"};
    const Case cases[] = {
        // Two records claimed, one there: no task is taken, and the scheme count
        // is not looked for inside the task that is there.
        {"tasks beyond the body", ProfileHead().I32(2).Raw(TaskImage(1, u"x")).I32(0), larger},
        // 1,104 x 3,890,370 wraps to 1,184 in 32 bits, which the body holds.
        {"wrapping task count", ProfileHead().I32(3890370).Fill(1184).I32(0), larger},
        {"task count at the end", ProfileHead().I32(1), smaller},
        {"schemes beyond the body", ProfileHead().I32(0).I32(2).Raw(SchemeImage(1, u"s")), larger},
        {"negative scheme count", ProfileHead().I32(0).I32(-1).Fill(100), larger},
        {"short body", Body().Fill(7), larger},
    };
    for (const auto& c : cases) {
        CSetProfile2Msg m;
        EXPECT_EQ(SanityFailure([&] { Read(m, c.body); }), c.expected) << c.name;
        EXPECT_TRUE(m.Tasks.empty()) << c.name;
    }
}

// The message's 100-byte scheme becomes a full scheme whose values the message
// does not carry leave the PC's settings as they are.
TEST(PowerMsgs, ProfileSchemeConvertsThroughTheWideRecord)
{
    CSetProfile2Msg m;
    Read(m, ProfileHead().I32(0).I32(1).Raw(SchemeImage(3, u"Quiet")));
    CProfileSettings profile;
    profile.SetSchemes(m.GetServerSchemes());
    ASSERT_EQ(profile.GetSchemes().size(), 1u);
    const auto& scheme = profile.GetSchemes()[0];
    EXPECT_EQ(scheme.Id, 3);
    EXPECT_EQ(scheme.Name, u"Quiet");
    EXPECT_EQ(scheme.PluggedIn.StandbyAfter, 60);
    EXPECT_EQ(scheme.PluggedIn.HibernateAfter, 240);
    EXPECT_EQ(scheme.Batteries.MonitorsOffAfter, 360);
    EXPECT_EQ(scheme.Batteries.HibernateAfter, 480);
    for (const auto* values : {&scheme.PluggedIn, &scheme.Batteries}) {
        EXPECT_EQ(values->MinimumProcessorState, -1);
        EXPECT_EQ(values->MaximumProcessorState, -1);
        EXPECT_EQ(values->PowerButtonAction, CPowerSchemeValues::DoNotChange);
    }
}
