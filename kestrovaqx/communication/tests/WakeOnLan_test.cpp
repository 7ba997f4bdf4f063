#include <gtest/gtest.h>

#include <algorithm>

#include "kestrovaqx/communication/tests/CommunicationRig.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "pelluvin/messages/WOLMsg.h"
#include "pelluvin/tests/TransportFixture.h"

namespace {

using commtest::Bytes;
using commtest::CommunicationRig;
using commtest::FrameOf;
using commtest::ReceivedFrame;

// The fields of a wake-on-LAN message (messages themselves are not copied).
struct Wol {
    explicit Wol(std::int32_t subType) : SubType(subType) {}
    std::int32_t SubType;
    std::u16string Text;
    std::vector<std::pair<std::u16string, std::u16string>> Addresses;
    std::vector<std::u16string> Names;
    std::int32_t WaitSeconds = 0;
    bool Flag = false;
};

Bytes WolFrame(const Wol& fields)
{
    CWOLMsg msg;
    msg.SubType = fields.SubType;
    msg.Text = fields.Text;
    msg.Addresses = fields.Addresses;
    msg.Names = fields.Names;
    msg.WaitSeconds = fields.WaitSeconds;
    msg.Flag = fields.Flag;
    return FrameOf(msg);
}

Wol ReadWol(const Bytes& body)
{
    CWOLMsg msg;
    msg.Deserialize(static_cast<std::int32_t>(body.size()), body.data());
    Wol fields(msg.SubType);
    fields.Text = msg.Text;
    fields.Addresses = msg.Addresses;
    fields.Names = msg.Names;
    fields.WaitSeconds = msg.WaitSeconds;
    fields.Flag = msg.Flag;
    return fields;
}

// A datagram, header included.
Wol ReadDatagram(const Bytes& datagram)
{
    EXPECT_GE(datagram.size(), 8u);
    return ReadWol(Bytes(datagram.begin() + 8, datagram.end()));
}

// The sub-types of the wake-on-LAN frames the server has received.
std::vector<std::int32_t> WolSubTypes(const std::vector<ReceivedFrame>& frames)
{
    std::vector<std::int32_t> subTypes;
    for (const auto& frame : frames)
        if (frame.type == CWOLMsg::kType) subTypes.push_back(ReadWol(frame.body).SubType);
    return subTypes;
}

std::uint16_t FreeUdpPort()
{
    pelluvin::testing::Fd probe = pelluvin::testing::BoundSocket(SOCK_DGRAM, false);
    return pelluvin::testing::LocalPort(probe.Get());
}

void SendDatagram(std::uint16_t port, const Bytes& bytes)
{
    using pelluvin::testing::Fd;
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = pelluvin::testing::Loopback(port);
    ASSERT_EQ(::sendto(fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(bytes.size()));
}

class WakeOnLan : public CommunicationRig {
protected:
    // Until the server has received this many wake-on-LAN frames.
    bool AwaitWol(std::size_t count)
    {
        return server.Await([&](const auto& received, int, int) { return WolSubTypes(received).size() >= count; });
    }
};

TEST_F(WakeOnLan, ProxyRoleFollowsTheServerAndEndsWithTheConnection)
{
    Connect();
    CClientConfigMgr& config = CClientConfigMgr::GetInstance();
    server.Send(WolFrame(Wol(CWOLMsg::WOL_SETPROXY)));
    ASSERT_TRUE(AwaitWol(1));
    EXPECT_TRUE(config.IsWOLProxy());
    server.Send(WolFrame(Wol(CWOLMsg::WOL_UNSETPROXY)));
    ASSERT_TRUE(AwaitWol(2));
    EXPECT_FALSE(config.IsWOLProxy());
    EXPECT_EQ(WolSubTypes(server.Received()), (std::vector<std::int32_t>{2, 2}));
    EXPECT_TRUE(capture->Contains("Sending setproxy ack message to server, conn="));

    server.Send(WolFrame(Wol(CWOLMsg::WOL_SETPROXY)));
    ASSERT_TRUE(AwaitWol(3));
    EXPECT_TRUE(config.IsWOLProxy());
    server.DropConnection();
    ASSERT_TRUE(capture->AwaitContains("Client has been disconnected, conn="));
    EXPECT_FALSE(config.IsWOLProxy());
}

TEST_F(WakeOnLan, BroadcastsCarryAtMostThirtyNamesAndTheRequestsText)
{
    Connect();
    Wol request(CWOLMsg::WOL_STARTCLUSTERING);
    request.Text = u"pass-17";
    for (int i = 0; i < 65; ++i) request.Names.push_back(u"00-00-00-00-00-" + plat::AnsiToUtf16(std::to_string(10 + i)));
    server.Send(WolFrame(request));

    std::vector<std::u16string> names;
    for (const std::size_t expected : {30u, 30u, 5u}) {
        const Wol broadcast = ReadDatagram(broadcasts.Next());
        EXPECT_EQ(broadcast.SubType, CWOLMsg::WOL_CLUSTERINGBROADCAST);
        EXPECT_EQ(broadcast.Text, u"pass-17");
        EXPECT_EQ(broadcast.Names.size(), expected);
        names.insert(names.end(), broadcast.Names.begin(), broadcast.Names.end());
    }
    EXPECT_EQ(names, request.Names);
    ASSERT_TRUE(AwaitWol(1));
    EXPECT_EQ(WolSubTypes(server.Received()), (std::vector<std::int32_t>{4}));

    // Without names only the acknowledgement goes out.
    server.Send(WolFrame(Wol(CWOLMsg::WOL_STARTCLUSTERING)));
    ASSERT_TRUE(AwaitWol(2));
    EXPECT_FALSE(broadcasts.HasMore());
}

TEST_F(WakeOnLan, ALongTextMakesSmallerBroadcastsAndWhatCannotTravelIsLeftOut)
{
    Connect();
    Wol request(CWOLMsg::WOL_STARTCLUSTERING);
    request.Text = std::u16string(600, u't');
    for (int i = 0; i < 20; ++i) request.Names.push_back(u"00-00-00-00-00-" + plat::AnsiToUtf16(std::to_string(10 + i)));
    request.Names.insert(request.Names.begin() + 3, std::u16string(800, u'n'));
    server.Send(WolFrame(request));

    std::vector<std::u16string> names;
    while (names.size() < 20) {
        const Bytes datagram = broadcasts.Next();
        ASSERT_FALSE(datagram.empty());
        EXPECT_LE(datagram.size(), 1500u);
        const Wol broadcast = ReadDatagram(datagram);
        EXPECT_EQ(broadcast.Text, request.Text);
        // The header, the fixed fields, the text: room for seven names.
        EXPECT_LE(broadcast.Names.size(), 7u);
        names.insert(names.end(), broadcast.Names.begin(), broadcast.Names.end());
    }
    std::vector<std::u16string> travelled = request.Names;
    travelled.erase(travelled.begin() + 3);
    EXPECT_EQ(names, travelled);
    EXPECT_TRUE(capture->Contains("A name of 800 characters does not fit a clustering broadcast; left out"));

    // A text that leaves no room at all is left out; the names still go.
    request.Text = std::u16string(800, u't');
    request.Names = {u"00-1a-2b-3c-4d-5e"};
    server.Send(WolFrame(request));
    const Wol broadcast = ReadDatagram(broadcasts.Next());
    EXPECT_EQ(broadcast.Text, u"");
    EXPECT_EQ(broadcast.Names, request.Names);
    EXPECT_TRUE(capture->Contains("The clustering request's text of 800 characters does not fit a broadcast"));
}

TEST_F(WakeOnLan, OwnAdapterMatchesWithoutRegardToCaseOnly)
{
    Connect();
    const struct {
        std::vector<std::u16string> names;
        bool listed;
    } cases[] = {
        {{u"00-1A-2B-3C-4D-5E"}, true},
        {{u"11-11-11-11-11-11", u"00-1a-2b-3c-4d-5f"}, true},
        {{u"00:1a:2b:3c:4d:5e"}, false},
        {{u"00-1a-2b-3c-4d-60"}, false},
        {{u"00-1a-2b-3c-4d-5e "}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comm->IsOwnAdapterListed(c.names), c.listed) << (c.names.empty() ? "" : plat::Utf16ToUtf8(c.names[0]));
}

TEST_F(WakeOnLan, MagicPacketsForWellFormedMacTextsOnly)
{
    Connect();
    Wol wake(CWOLMsg::WOL_WAKECLIENTS);
    wake.Addresses = {{u"10.0.0.5", u"00-1a-2b-3c-4d-5e"},
                      {u"10.0.0.6", u"00-1a-2b-3c-4d-5e0"},
                      {u"10.0.0.7", u"00-1g-2b-3c-4d-5e"},
                      {u"10.0.0.8", u"00:1A:2B:3C:4D:5E"}};
    server.Send(WolFrame(wake));

    Bytes expected = pelluvin::testing::Header(CWOLMsg::kType, 102);
    expected.insert(expected.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
    EXPECT_EQ(packets.Next(), expected);
    EXPECT_EQ(packets.Next(), expected);
    ASSERT_TRUE(capture->AwaitContains("Sent wol magic packet to MAC=00:1A:2B:3C:4D:5E, (IP=10.0.0.8)"));
    EXPECT_FALSE(packets.HasMore());
    EXPECT_TRUE(capture->Contains("Skipped waking IP=10.0.0.6: its MAC text is not six hexadecimal pairs"));
    EXPECT_TRUE(capture->Contains("Skipped waking IP=10.0.0.7"));
}

TEST_F(WakeOnLan, PortAboveSixteenBitsIsCutDownWithAWarning)
{
    Connect();
    CUDPPortMsg port;
    port.Port = 70000;
    server.Send(FrameOf(port));
    // Handled in order: after this one's ack the port is set.
    server.Send(WolFrame(Wol(CWOLMsg::WOL_UNSETPROXY)));
    ASSERT_TRUE(AwaitWol(1));
    EXPECT_TRUE(capture->Contains("Port number 70000 is too large; it will be cast down to 4464"));
    EXPECT_EQ(comm->GetUDPPort(), 4464u);
}

// The listener takes only clustering broadcasts from peers: everything else on
// its socket (the proxy order, a wake order, a datagram of the listener's
// time-up type) is dropped.
TEST_F(WakeOnLan, ListenerTakesOnlyClusteringBroadcastsFromPeers)
{
    Connect();
    const std::uint16_t udpPort = FreeUdpPort();
    CUDPPortMsg port;
    port.Port = udpPort;
    server.Send(FrameOf(port));
    Wol listen(CWOLMsg::WOL_STARTUDPLISTENING);
    listen.WaitSeconds = 120;
    server.Send(WolFrame(listen));
    // The server's messages are handled in order: after this one's ack, the
    // listener runs.
    server.Send(WolFrame(Wol(CWOLMsg::WOL_UNSETPROXY)));
    ASSERT_TRUE(AwaitWol(1));
    SOCKET listening = INVALID_SOCKET;
    CSGetClientListenSocket(&listening);
    ASSERT_NE(listening, INVALID_SOCKET);
    EXPECT_EQ(comm->Proxy().GetListenSocket(), listening);
    EXPECT_EQ(comm->UdpListenRecord().timeUpMsgType.load(), 47);
    EXPECT_EQ(comm->UdpListenRecord().waitSeconds.load(), 120);

    SendDatagram(udpPort, WolFrame(Wol(CWOLMsg::WOL_SETPROXY)));
    SendDatagram(udpPort, FrameOf(47, Bytes{}));
    Wol wake(CWOLMsg::WOL_WAKECLIENTS);
    wake.Addresses = {{u"10.0.0.5", u"00-1a-2b-3c-4d-5e"}};
    SendDatagram(udpPort, WolFrame(wake));
    Wol other(CWOLMsg::WOL_CLUSTERINGBROADCAST);
    other.Text = u"not ours";
    other.Names = {u"00:1a:2b:3c:4d:5e", u"11-11-11-11-11-11"};
    SendDatagram(udpPort, WolFrame(other));
    Wol ours(CWOLMsg::WOL_CLUSTERINGBROADCAST);
    ours.Text = u"pass-18";
    ours.Names = {u"11-11-11-11-11-11", u"00-1A-2B-3C-4D-5E"};
    SendDatagram(udpPort, WolFrame(ours));

    ASSERT_TRUE(AwaitWol(2));
    const auto frames = server.Received();
    EXPECT_EQ(WolSubTypes(frames), (std::vector<std::int32_t>{2, 6}));
    EXPECT_EQ(ReadWol(frames.back().body).Text, u"pass-18");
    EXPECT_FALSE(CClientConfigMgr::GetInstance().IsWOLProxy());
    EXPECT_FALSE(packets.HasMore());
    EXPECT_TRUE(capture->Contains("Dropped message type=41 from the UDP listener"));
    EXPECT_TRUE(capture->Contains("Dropped message type=47 from the UDP listener"));

    // The server's answer that clustering is over.
    Wol over(CWOLMsg::WOL_CLUSTERINGINPROGRESSACK);
    over.Flag = false;
    server.Send(WolFrame(over));
    server.Send(WolFrame(Wol(CWOLMsg::WOL_UNSETPROXY)));
    ASSERT_TRUE(AwaitWol(3));
    EXPECT_EQ(comm->UdpListenRecord().state.load(), UDP_LISTEN_DONE);

    // The stop ends the listener before the record goes.
    const std::uint64_t ended = pelluvin::Hooks().udpListenersEnded.Value();
    comm->Stop();
    EXPECT_EQ(pelluvin::Hooks().udpListenersEnded.Value(), ended + 1);
    CSGetClientListenSocket(&listening);
    EXPECT_EQ(listening, INVALID_SOCKET);
    EXPECT_EQ(comm->Proxy().GetListenSocket(), INVALID_SOCKET);
}

TEST_F(WakeOnLan, ServersStatusRequestIsAnsweredOnTheConnection)
{
    Connect();
    // A frame without a body is not dispatched: the server sends one byte.
    server.Send(FrameOf(CRequestWOLStatusMsg::kType, Bytes{0}));
    ASSERT_TRUE(AwaitWol(1));
    EXPECT_EQ(WolSubTypes(server.Received()), (std::vector<std::int32_t>{CWOLMsg::WOL_CLUSTERINGINPROGRESS}));
}

class WakeOnLanShortWaits : public WakeOnLan {
protected:
    WakeOnLanShortWaits() { ShortenListenerWaits(); }
};

TEST_F(WakeOnLanShortWaits, ListenersTimeUpAsksTheServer)
{
    Connect();
    CSSetUDPPort(FreeUdpPort());
    Wol listen(CWOLMsg::WOL_STARTUDPLISTENING);
    listen.WaitSeconds = 2;
    server.Send(WolFrame(listen));
    ASSERT_TRUE(AwaitWol(1));
    EXPECT_EQ(WolSubTypes(server.Received()), (std::vector<std::int32_t>{CWOLMsg::WOL_CLUSTERINGINPROGRESS}));
}

} // namespace
