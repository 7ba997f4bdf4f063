#include <gtest/gtest.h>

#include <thread>

#include "common/ByteStream.h"
#include "pelluvin/tests/TransportFixture.h"
#include "platform/base/HangGuard.h"
#include "platform/base/WinError.h"

namespace {

using namespace pelluvin;
using namespace pelluvin::testing;

constexpr auto kError = [](DWORD code) { return CSResultClass(CS_TRANSPORT_ERROR, static_cast<std::int32_t>(code)); };

using SendTest = TransportTest;

TEST_F(SendTest, RefusedSends)
{
    const Bytes body = Body(kMaxFrameBody + 1);
    EXPECT_EQ(CSSend(1, 1, 1, body.data()), CSResultClass(CS_LAYER_SHUTDOWN, 0));
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);

    struct Case {
        const char* name;
        SOCKET sock;
        std::int32_t length;
        const void* body;
        CSResultClass expected;
    } cases[] = {
        {"invalid handle", INVALID_SOCKET, 1, body.data(), {CS_NOT_CONNECTED, 0}},
        {"unknown handle", sock + 1000, 1, body.data(), kError(WSAENOTSOCK)},
        {"body too long", sock, static_cast<std::int32_t>(kMaxFrameBody + 1), body.data(), kError(WSAEMSGSIZE)},
        {"negative length", sock, -1, body.data(), kError(WSAEMSGSIZE)},
        {"no body", sock, 4, nullptr, kError(WSAEFAULT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CSSend(c.sock, 1, c.length, c.body), c.expected);
    }
    // None of them touched the connection.
    ASSERT_EQ(CSSend(sock, 5, 2, body.data()), CSResultClass(CS_SUCCESS, 0));
    EXPECT_EQ(ReceiveExactly(peer, 10), Frame(5, Bytes(body.begin(), body.begin() + 2)));
    AwaitCommandsRun();
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);
}

TEST_F(SendTest, FramesReachThePeerAsSent)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{kMaxFrameBody}}) {
        SCOPED_TRACE(size);
        const Bytes body = Body(size, 9);
        Bytes received;
        std::thread reader([&] { received = ReceiveExactly(peer, size + kFrameHeaderSize); });
        EXPECT_EQ(CSSend(sock, -3, static_cast<std::int32_t>(size), body.data()), CSResultClass(CS_SUCCESS, 0));
        reader.join();
        EXPECT_TRUE(received == Frame(-3, body));
    }
}

// Senders on several threads share a connection without their frames mixing.
TEST_F(SendTest, ConcurrentSendersNeverInterleaveFrames)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    constexpr int kThreads = 4, kFrames = 40;
    constexpr std::size_t kSize = 100000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            const Bytes body(kSize, static_cast<std::uint8_t>(t));
            for (int i = 0; i < kFrames; ++i) {
                EXPECT_EQ(CSSend(sock, t, static_cast<std::int32_t>(kSize), body.data()), CSResultClass(CS_SUCCESS, 0));
            }
        });
    }
    int perThread[kThreads] = {};
    for (int i = 0; i < kThreads * kFrames; ++i) {
        const Bytes header = ReceiveExactly(peer, kFrameHeaderSize);
        const Bytes body = ReceiveExactly(peer, kSize);
        if (header.size() != kFrameHeaderSize) break;
        CByteReader reader(header);
        const std::int32_t type = reader.ReadInt32();
        const bool whole = reader.ReadUInt32() == kSize && type >= 0 && type < kThreads &&
                           body == Bytes(kSize, static_cast<std::uint8_t>(type));
        EXPECT_TRUE(whole) << "frame " << i;
        if (!whole) break;
        ++perThread[type];
    }
    peer.Reset(); // a sender still waiting fails rather than hangs
    for (auto& sender : senders) sender.join();
    for (const int count : perThread) EXPECT_EQ(count, kFrames);
}

// The library's thread must not see the reset first (it would close the
// connection and the send would find no connection): a full queue keeps it from
// reading, while its commands still run at once.
TEST_F(SendTest, ResetPeerGivesConnectionResetAndOneDisconnectEvent)
{
    options.maxQueuedEvents = 1;
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), filler, peer;
    const SOCKET fill = Connect(server, filler);
    const SOCKET sock = Connect(server, peer);
    const std::uint64_t pauses = Hooks().readingPaused.Value();
    Bytes two = Frame(1, {});
    const Bytes second = Frame(2, {});
    two.insert(two.end(), second.begin(), second.end());
    SendAll(filler, two);
    ASSERT_TRUE(Hooks().readingPaused.AwaitAtLeast(pauses + 1, plat::testing::kHangGuard));

    ResetClose(peer);
    CSResultClass result(CS_SUCCESS, 0);
    const Bytes body = Body(100);
    for (int i = 0; i < 100000 && result == CSResultClass(CS_SUCCESS, 0); ++i) {
        result = CSSend(sock, 1, 100, body.data());
    }
    EXPECT_EQ(result, kError(WSAECONNRESET));
    AwaitCommandsRun();

    std::vector<std::pair<std::int32_t, SOCKET>> events;
    for (Event e = TakeEvent(); e.result == CS_SUCCESS; e = TakeEvent()) events.push_back({e.kind, e.socket});
    AwaitCommandsRun();
    for (Event e = TakeEvent(); e.result == CS_SUCCESS; e = TakeEvent()) events.push_back({e.kind, e.socket});
    EXPECT_EQ(events, (std::vector<std::pair<std::int32_t, SOCKET>>{
                          {CS_EVENT_MESSAGE, fill}, {CS_EVENT_MESSAGE, fill}, {CS_EVENT_DISCONNECTED, sock}}));
}

TEST_F(SendTest, FullSocketTimesOutAndClosesTheConnection)
{
    options.sendPause = 20ms;
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    const Bytes body = Body(kMaxFrameBody);
    CSResultClass result(CS_SUCCESS, 0);
    // The peer never reads; the socket buffers hold a few frames at most.
    for (int i = 0; i < 1000 && result == CSResultClass(CS_SUCCESS, 0); ++i) {
        result = CSSend(sock, 1, static_cast<std::int32_t>(body.size()), body.data());
    }
    EXPECT_EQ(result, kError(WSAETIMEDOUT));
    const Event event = AwaitEvent();
    EXPECT_EQ(event.kind, CS_EVENT_DISCONNECTED);
    EXPECT_EQ(event.socket, sock);
}

TEST_F(SendTest, DatagramsReachTheirPort)
{
    const Bytes body = Body(kMaxDatagram - kFrameHeaderSize + 1);
    Fd receiver = BoundSocket(SOCK_DGRAM);
    const std::uint16_t port = LocalPort(receiver.Get());
    EXPECT_EQ(CSSendUDP(port, "127.0.0.1", 1, 0, nullptr), CS_LAYER_SHUTDOWN);
    ASSERT_EQ(Start(), CS_SUCCESS);

    const std::int32_t largest = static_cast<std::int32_t>(kMaxDatagram - kFrameHeaderSize);
    EXPECT_EQ(CSSendUDP(port, "127.0.0.1", 47, largest + 1, body.data()), CS_NOT_CONNECTED);
    EXPECT_EQ(CSSendUDP(port, "localhost", 47, 1, body.data()), CS_NOT_CONNECTED);
    for (const std::int32_t length : {0, largest}) {
        ASSERT_EQ(CSSendUDP(port, "127.0.0.1", 47, length, body.data()), CS_SUCCESS);
        Bytes datagram(kMaxDatagram + 10);
        const ssize_t n = ::recv(receiver.Get(), datagram.data(), datagram.size(), 0);
        ASSERT_GE(n, 0);
        datagram.resize(static_cast<std::size_t>(n));
        EXPECT_TRUE(datagram == Frame(47, Bytes(body.begin(), body.begin() + length)));
    }
}

// Broadcast is switched on by the first three characters of the address and by
// nothing else: a broadcast address of another form is refused by the system.
TEST_F(SendTest, BroadcastOnlyForAddressesBeginningWith255)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd receiver = BoundSocket(SOCK_DGRAM);
    const std::uint16_t port = LocalPort(receiver.Get());
    const unsigned char body[] = {1, 2};
    plat::SetLastError(0);
    if (CSSendUDP(port, "255.255.255.255", 1, 2, body) != CS_SUCCESS) {
        // A machine without a route for it; what matters is that it was allowed.
        EXPECT_NE(CSGetLastTransportError(), static_cast<std::int32_t>(WSAEACCES));
    }
    EXPECT_EQ(CSSendUDP(port, "127.255.255.255", 1, 2, body), CS_NOT_CONNECTED);
    EXPECT_EQ(CSGetLastTransportError(), static_cast<std::int32_t>(WSAEACCES));
}

} // namespace
