#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelluvin/messages/ClientInfoMsg.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/VersionMsgs.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

namespace {

bool operator==(const ClientVersion& a, const ClientVersion& b)
{
    return a.major == b.major && a.minor == b.minor && a.revision == b.revision && a.build == b.build;
}

// The record's image written out from its layout, independently of the writer.
Bytes AdapterImage(std::string_view name, std::string_view mac, std::int32_t type, std::string_view ip, bool wins)
{
    Bytes image(524, 0);
    auto put = [&](std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(at)); };
    auto put32 = [&](std::size_t at, std::int32_t v) {
        for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    put(0, name);
    put(260, "Intel(R) Ethernet \xE9");
    put(392, mac);
    put32(412, type);
    put32(416, 1);
    put(420, ip);
    put(436, "255.255.255.0");
    put(452, "192.168.1.1");
    put(468, "192.168.1.2");
    put32(484, wins ? 1 : 0);
    if (wins) {
        put(488, "10.0.0.1");
        put(504, "10.0.0.2");
    }
    return image;
}

NetworkAdapterRecord Adapter(std::u16string name, std::u16string mac, std::int32_t type, std::u16string ip, bool wins)
{
    NetworkAdapterRecord r;
    r.AdapterName = std::move(name);
    r.Description = u"Intel(R) Ethernet \u00e9";
    r.MacAddress = std::move(mac);
    r.AdapterType = type;
    r.DhcpEnabled = true;
    r.IpAddress = std::move(ip);
    r.IpMask = u"255.255.255.0";
    r.Gateway = u"192.168.1.1";
    r.DhcpServer = u"192.168.1.2";
    r.HasWins = wins;
    if (wins) {
        r.PrimaryWins = u"10.0.0.1";
        r.SecondaryWins = u"10.0.0.2";
    }
    return r;
}

const ClientVersion kClient{5, 0, 0, 0, 274};
const ClientVersion kServer{5, 1, 2, 0, 1000};

} // namespace

// Every control message read from its golden body, checked, and written back to
// the same bytes.
TEST(ControlMsgs, GoldenBodiesReadAndWriteAlike)
{
    const Bytes version = Body().U8(5).U8(1).U8(2).U8(0).I32(1000);
    const GoldenCase cases[] = {
        {7, Body().I32(15), [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CRejectConnectMsg&>(m).GetReconnectMinutes(), 15); }},
        {12, Body().I32(56).Raw(version),
         [](const CSMsg& m) {
             const auto& u = dynamic_cast<const CUnknownMsgTypeMsg&>(m);
             EXPECT_EQ(u.GetUnknownType(), 56);
             EXPECT_TRUE(u.GetServerVersion() == kServer);
         }},
        {19, Body().Wide(u"Group").Wide(u"").Wide(u"Site \u00e9").Wide(u"4"),
         [](const CSMsg& m) {
             EXPECT_EQ(dynamic_cast<const CSetGroupInfoMsg&>(m).GetGroupInfo(),
                       (std::array<std::u16string, 4>{u"Group", u"", u"Site \u00e9", u"4"}));
         }},
        {21, Body().Wide(u"DOMAIN\\user"),
         [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CClientUserLoginMsg&>(m).GetUserName(), u"DOMAIN\\user"); }},
        {26, Body().Wide(u"{SERVER-2}"),
         [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CChangeServerMsg&>(m).GetServerId(), u"{SERVER-2}"); }},
        {36, Body().U8(5).U8(0).U8(0).U8(0).I32(274),
         [](const CSMsg& m) { EXPECT_TRUE(dynamic_cast<const CClientVersionMsg&>(m).GetVersion() == kClient); }},
        {37, version, [](const CSMsg& m) { EXPECT_TRUE(dynamic_cast<const CServerVersionMsg&>(m).GetVersion() == kServer); }},
        {38, Body().Wide(u"client-7"),
         [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CChangeClientIdMsg&>(m).GetClientId(), u"client-7"); }},
        {8, Body().U8(1), nullptr},
        {9, Body().U8(1), nullptr},
        {27, Body().U8(1), nullptr},
        {28, Body().U8(1), nullptr},
        {30, Body().U8(1), nullptr},
        {43, Body().U8(1), nullptr},
        {44, Body().U8(1), nullptr},
    };
    ExpectGoldenBodies(cases);

    // The padding byte of a received version means nothing and is written as 0.
    CServerVersionMsg server;
    Read(server, Body().U8(5).U8(1).U8(2).U8(0xAA).I32(1000));
    EXPECT_EQ(Serialized(server), version);
}

TEST(ControlMsgs, ClientMessagesAreBuiltByTheirSetters)
{
    CClientVersionMsg version;
    version.SetVersion(ClientVersion{5, 0, 0, 0x7F, 274});
    EXPECT_EQ(Serialized(version), Body().U8(5).U8(0).U8(0).U8(0).I32(274).Get());

    CClientUserLoginMsg login;
    login.SetUserName(u"anna");
    EXPECT_EQ(Serialized(login), Body().Wide(u"anna").Get());

    CClientInfoMsg info;
    const std::vector<NetworkAdapterRecord> adapters = {
        Adapter(u"{4D36E972}", u"00-1a-2b-3c-4d-5e", 6, u"192.168.1.20", false),
        Adapter(std::u16string(300, u'n'), u"0a-0b-0c-0d-0e-0f", 71, u"10.1.2.3", true),
    };
    info.SetRecords(adapters);
    info.SetComputerName(u"CN=PC1,DC=corp");
    info.SetDomainName(u"CORP");
    info.SetLocalAddress(u"192.168.1.20");
    info.SetBatteryState(CClientInfoMsg::kBatteryPresent);
    const Bytes golden = Body()
                             .I32(2)
                             .Raw(AdapterImage("{4D36E972}", "00-1a-2b-3c-4d-5e", 6, "192.168.1.20", false))
                             .Raw(AdapterImage(std::string(259, 'n'), "0a-0b-0c-0d-0e-0f", 71, "10.1.2.3", true))
                             .Wide(u"CN=PC1,DC=corp")
                             .Wide(u"CORP")
                             .Wide(u"192.168.1.20")
                             .Wide(u"")
                             .I32(1);
    EXPECT_EQ(Serialized(info), golden);

    CClientInfoMsg received;
    Read(received, golden);
    ASSERT_EQ(received.GetRecords().size(), 2u);
    EXPECT_EQ(received.GetRecords()[0], adapters[0]);
    EXPECT_EQ(received.GetRecords()[1].AdapterName, std::u16string(259, u'n')) << "cut to leave its NUL";
    EXPECT_EQ(received.GetRecords()[1].Description, u"Intel(R) Ethernet \u00e9");
    EXPECT_EQ(received.GetComputerName(), u"CN=PC1,DC=corp");
    EXPECT_EQ(received.GetDomainName(), u"CORP");
    EXPECT_EQ(received.GetLocalAddress(), u"192.168.1.20");
    EXPECT_EQ(received.GetBatteryState(), CClientInfoMsg::kBatteryPresent);
}

TEST(ControlMsgs, ClientInfoTakesTheShorterBodiesOfEarlierSenders)
{
    const Bytes adapter = AdapterImage("eth0", "00-1a-2b-3c-4d-5e", 6, "192.168.1.20", false);
    struct Case {
        const char* name;
        Bytes body;
        Raised raised;
        std::size_t adapters;
        std::u16string computer;
        std::int32_t battery;
    };
    const Case cases[] = {
        {"ends after its list", Body().I32(1).Raw(adapter), {}, 1, u"", 0},
        {"declares three, holds two", Body().I32(3).Raw(adapter).Raw(adapter).Fill(100), {}, 2, u"", 0},
        {"declares a negative count", Body().I32(-4).Wide(u"PC"), {}, 0, u"PC", 0},
        {"ends after its first text", Body().I32(0).Wide(u"PC"), {}, 0, u"PC", 0},
        {"a part of the battery value", Body().I32(0).Wide(u"PC").Wide(u"").Wide(u"").Wide(u"").Fill(3), {}, 0, u"PC", 0},
        {"complete", Body().I32(0).Wide(u"PC").Wide(u"").Wide(u"").Wide(u"").I32(2), {}, 0, u"PC", 2},
        {"a byte after the battery value", Body().I32(0).Wide(u"").Wide(u"").Wide(u"").Wide(u"").I32(2).U8(0),
         {"The message packet was larger than expected", "CClientInfoMsg::Deserialize"}, 0, u"", 2},
        {"a text cut short", Body().I32(0).I32(5).Units(u"PC"),
         {"The message is smaller than expected.", "ReadString"}, 0, u"", 0},
    };
    for (const auto& c : cases) {
        CClientInfoMsg message;
        EXPECT_EQ(SanityFailure([&] { Read(message, c.body); }), c.raised) << c.name;
        EXPECT_EQ(message.GetRecords().size(), c.adapters) << c.name;
        EXPECT_EQ(message.GetComputerName(), c.computer) << c.name;
        EXPECT_EQ(message.GetDomainName(), u"") << c.name;
        EXPECT_EQ(message.GetBatteryState(), c.battery) << c.name;
    }
}

TEST(ControlMsgs, BodilessMessagesIgnoreWhatArrives)
{
    const Bytes hundred(100, 0xEE);
    for (std::int32_t type : {8, 9, 27, 28, 30, 43, 44, 47}) {
        for (std::size_t length : {0u, 1u, 100u}) {
            auto message = CMessageFactory().CreateMsg(type);
            EXPECT_EQ(SanityFailure([&] { Read(*message, Bytes(hundred.begin(), hundred.begin() + static_cast<std::ptrdiff_t>(length))); }),
                      Raised{})
                << type << " with " << length << " bytes";
        }
    }
    // A server version with a short body, and with none.
    CServerVersionMsg version;
    EXPECT_EQ(SanityFailure([&] { Read(version, Body().Fill(4)); }),
              (Raised{"The message packet was larger than expected", "CServerVersionMsg::Deserialize"}));
    CServerVersionMsg empty;
    Read(empty, {});
    EXPECT_TRUE(empty.GetVersion() == ClientVersion{});
}
