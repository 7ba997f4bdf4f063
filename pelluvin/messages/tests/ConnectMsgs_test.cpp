#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelluvin/messages/ConnectMsgs.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

namespace {

using PD = PlatformDescription;

// One text per field, each telling which field it is, in image order.
const std::u16string kPlatformTexts[PD::kFieldCount] = {
    u"PC-7", u"Front desk \u00e9", u"DOMAIN\\user", u"pc-7.example", u"10.0.0.7", u"00:1A:2B:3C:4D:5E",
    u"Windows 10 Pro", u"BIOS 1.2, 01/02/20", u"x86 Family 6 GenuineIntel~2400 Mhz", u"10.00.19045", u"16777216Kb"};

PD Platform()
{
    PD p;
    for (std::size_t f = 0; f < PD::kFieldCount; ++f) p.Set(static_cast<PD::Field>(f), kPlatformTexts[f]);
    return p;
}

Body& PlatformStrings(Body& body)
{
    for (auto f : PD::kWireOrder) body.Wide(kPlatformTexts[f]);
    return body;
}

Body& Entry(Body& body, std::int32_t kind, std::int32_t id, std::int32_t enabled)
{
    return body.I32(kind).I32(id).I32(enabled).I32(0);
}

const ClientVersion kVersion{5, 2, 1, 0, 274};

bool SameVersion(const ClientVersion& a, const ClientVersion& b)
{
    return a.major == b.major && a.minor == b.minor && a.revision == b.revision && a.build == b.build;
}

Bytes VersionBytes() { return Body().U8(5).U8(2).U8(1).U8(0).I32(274); }

Bytes Connect4(std::u16string_view clientId, std::u16string_view serverId)
{
    Body body;
    body.Wide(clientId).Wide(serverId);
    PlatformStrings(body).I32(4);
    Entry(body, 0, 11, 1);
    Entry(body, 2, 12, 0);
    Entry(body, 3, 13, 1);
    Entry(body, 4, 14, 1);
    return body.U8(1).Raw(VersionBytes()).Wide(u"Laptops");
}

} // namespace

// Every message of this family read from its golden body, checked field by
// field, and written back to the same bytes.
TEST(ConnectMsgs, GoldenBodiesReadAndWriteAlike)
{
    Body connect3;
    connect3.Wide(u"client-1").Wide(u"server-1");
    PlatformStrings(connect3).Fill(40, 0xA5).U8(1).Raw(VersionBytes()).Wide(u"group");
    const GoldenCase cases[] = {
        {34, Connect4(u"client-1", u"{SERVER}"),
         [](const CSMsg& m) {
             const auto& c = dynamic_cast<const CClientConnect4Msg&>(m);
             EXPECT_EQ(c.ClientId, u"client-1");
             EXPECT_EQ(c.ServerId, u"{SERVER}");
             EXPECT_EQ(c.Platform, Platform());
             EXPECT_EQ(c.Statuses, (std::vector<ClientStatusEntry>{{0, 11, 1, 0}, {2, 12, 0, 0}, {3, 13, 1, 0}, {4, 14, 1, 0}}));
             EXPECT_TRUE(c.HasData);
             EXPECT_TRUE(SameVersion(c.Version, kVersion));
             EXPECT_EQ(c.PreferredGroup, u"Laptops");
         }},
        // The error comes before the enabled byte.
        {22, Body().I32(4).I32(9).I32(0).U8(1),
         [](const CSMsg& m) {
             const auto& s = dynamic_cast<const CClientStatus2Msg&>(m);
             EXPECT_EQ(s.Kind, 4);
             EXPECT_EQ(s.SettingsId, 9);
             EXPECT_EQ(s.Error, 0);
             EXPECT_TRUE(s.Enabled);
         }},
        {35, Entry(Body().I32(1), 4, 9, 1),
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CClientStatus3Msg&>(m).Statuses, (std::vector<ClientStatusEntry>{{4, 9, 1, 0}}));
         }},
        {35, Body().I32(0), [](const CSMsg& m) { EXPECT_TRUE(dynamic_cast<const CClientStatus3Msg&>(m).Statuses.empty()); }},
        {5, Body().Wide(u"a").U8(1).I32(2).I32(3).I32(4).Wide(u"b").Wide(u"").Wide(u"c").Fill(20, 7).Fill(24, 8).U8(9),
         [](const CSMsg& m) {
             const auto& c = dynamic_cast<const CClientConnectMsg&>(m);
             EXPECT_EQ(c.Text, u"a");
             EXPECT_EQ(c.Values, (std::array<std::int32_t, 3>{2, 3, 4}));
             EXPECT_EQ(c.Texts, (std::array<std::u16string, 3>{u"b", u"", u"c"}));
             EXPECT_EQ(c.Record24[23], 8);
             EXPECT_EQ(c.LastFlag, 9);
         }},
        {11, Body().Wide(u"a").U8(1).I32(2).I32(3).I32(4).Wide(u"b").Wide(u"").Wide(u"c").Fill(20, 7).Fill(24, 8).U8(9).Fill(8, 6).Wide(u"d"),
         [](const CSMsg& m) {
             const auto& c = dynamic_cast<const CClientConnect2Msg&>(m);
             EXPECT_EQ(c.LastFlag, 9);
             EXPECT_EQ(c.Record8[0], 6);
             EXPECT_EQ(c.ExtraText, u"d");
         }},
        {20, connect3,
         [](const CSMsg& m) {
             const auto& c = dynamic_cast<const CClientConnect3Msg&>(m);
             EXPECT_EQ(c.ServerId, u"server-1");
             EXPECT_EQ(c.Platform, Platform());
             EXPECT_EQ(c.StatusRecord[39], 0xA5);
             EXPECT_TRUE(SameVersion(c.Version, kVersion));
             EXPECT_EQ(c.Text, u"group");
         }},
        {6, Body().U8(1).I32(2).I32(3).I32(-4),
         [](const CSMsg& m) {
             const auto& s = dynamic_cast<const CClientStatusMsg&>(m);
             EXPECT_EQ(s.Flag, 1);
             EXPECT_EQ(s.Values, (std::array<std::int32_t, 3>{2, 3, -4}));
         }},
    };
    ExpectGoldenBodies(cases);
}

TEST(ConnectMsgs, ConnectSizeCountsStringsEntriesFlagAndVersion)
{
    CClientConnect4Msg empty;
    EXPECT_EQ(empty.GetSize(), 4 * 14 + 4 + 1 + 8);

    CClientConnect4Msg m;
    m.ClientId = u"abc";
    m.PreferredGroup = u"gr";
    m.Platform = Platform();
    m.Statuses.resize(3);
    std::size_t units = 3 + 2;
    for (const auto& text : kPlatformTexts) units += text.size();
    EXPECT_EQ(static_cast<std::size_t>(m.GetSize()), 4 * 14 + 2 * units + 4 + 16 * 3 + 1 + 8);
}

TEST(ConnectMsgs, IdsOverTwoHundredUnitsAreRefused)
{
    const std::u16string id200(200, u'x');
    const std::u16string id201(201, u'x');
    struct Case {
        Bytes body;
        Raised expected;
    };
    const Case cases[] = {
        {Connect4(id200, id200), {}},
        {Connect4(id201, u"s"), {"Client ID too long", "CClientConnect4Msg::Deserialize"}},
        {Connect4(u"c", id201), {"Server ID too long", "CClientConnect4Msg::Deserialize"}},
    };
    for (const auto& c : cases) {
        CClientConnect4Msg m;
        EXPECT_EQ(SanityFailure([&] { Read(m, c.body); }), c.expected);
    }
}

TEST(ConnectMsgs, ReceivedPlatformStringsAreCutToTheirFields)
{
    // Wire order: BIOS, description, DNS name, ...
    Body body;
    body.Wide(u"c").Wide(u"s").Wide(std::u16string(70, u'b')).Wide(u"d").Wide(std::u16string(40, u'n'));
    for (std::size_t i = 3; i < PD::kFieldCount; ++i) body.Wide(u"");
    body.I32(0).U8(0).Fill(8).Wide(u"");
    CClientConnect4Msg m;
    Read(m, body);
    EXPECT_EQ(m.Platform.Get(PD::DnsName), std::u16string(31, u'n'));
    EXPECT_EQ(m.Platform.Get(PD::Bios), std::u16string(63, u'b'));
    EXPECT_EQ(m.Platform.Get(PD::Description), u"d");
}

TEST(ConnectMsgs, HostileStatusCountsFailBeforeAnyEntry)
{
    Body connect;
    connect.Wide(u"c").Wide(u"s");
    PlatformStrings(connect).I32(-1).U8(0).Raw(VersionBytes()).Wide(u"");
    struct Case {
        std::int32_t type;
        Bytes body;
    };
    const Case cases[] = {
        {34, connect},
        {35, Body().I32(-1).Fill(16)},
        {35, Entry(Body().I32(2), 4, 1, 1)},
    };
    CMessageFactory factory;
    for (const auto& c : cases) {
        auto m = factory.CreateMsg(c.type);
        EXPECT_EQ(SanityFailure([&] { Read(*m, c.body); }), (Raised{"The message is smaller than expected.", "ReadBinary"}))
            << "type " << c.type;
    }
}

// The record's image as the client-information query hands it out: each field
// at its offset, NUL-terminated, the rest zero.
TEST(PlatformDescription, ImagePutsEachFieldAtItsOffset)
{
    PD p = Platform();
    p.Set(PD::ComputerName, std::u16string(40, u'N'));
    const auto image = p.ToImage();
    auto unitAt = [&](std::size_t byte) { return static_cast<char16_t>(image[byte] | (image[byte + 1] << 8)); };
    EXPECT_EQ(unitAt(0), u'N');
    EXPECT_EQ(unitAt(2 * 30), u'N');
    EXPECT_EQ(unitAt(2 * 31), 0);
    EXPECT_EQ(unitAt(64), u'F');
    EXPECT_EQ(unitAt(1088), u'D');
    EXPECT_EQ(unitAt(1216), u'p');
    EXPECT_EQ(unitAt(1280), u'1');
    EXPECT_EQ(unitAt(1312), u'0');
    EXPECT_EQ(unitAt(1376), u'W');
    EXPECT_EQ(unitAt(1440), u'B');
    EXPECT_EQ(unitAt(1568), u'x');
    EXPECT_EQ(unitAt(1696), u'1');
    EXPECT_EQ(unitAt(1760), u'1');
    EXPECT_EQ(unitAt(1760 + 2 * 11), 0);
    EXPECT_EQ(PD::FromImage(image), p);
}
