#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include <functional>
#include <random>
#include <thread>

#include "common/testsupport/CaptureAppender.h"
#include "pelluvin/tests/TransportFixture.h"
#include "platform/base/HangGuard.h"
#include "platform/base/WinError.h"

namespace {

using namespace pelluvin;
using namespace pelluvin::testing;
using testsupport::ScopedLogCapture;

std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

// A listener whose accept queue is full: a further connect gets no answer.
struct Unanswering {
    Fd server = BoundSocket(SOCK_STREAM, true, 0);
    Fd queued{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    Unanswering()
    {
        const sockaddr_in address = Loopback(LocalPort(server.Get()));
        EXPECT_EQ(::connect(queued.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
};

using ConnectionTest = TransportTest;

TEST_F(ConnectionTest, ConnectFailures)
{
    Fd notListening = BoundSocket(SOCK_STREAM, false);
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* host;
        std::uint16_t port;
        CSResultClass expected;
    } cases[] = {
        {"not started", [] { CSShutdown(); }, "127.0.0.1", 1, {CS_LAYER_SHUTDOWN, 0}},
        {"closed port", [] {}, "127.0.0.1", LocalPort(notListening.Get()),
         {CS_TRANSPORT_ERROR, static_cast<std::int32_t>(WSAECONNREFUSED)}},
        {"unknown name", [] {}, "no-such-host.invalid", 80,
         {CS_TRANSPORT_ERROR, static_cast<std::int32_t>(WSAHOST_NOT_FOUND)}},
        {"asleep", [] { CSOnSleep(); }, "127.0.0.1", 1, {CS_NOT_ACCEPTING, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(), CS_SUCCESS);
        c.before();
        SOCKET sock = 12345;
        const CSResultClass result = CSConnect(c.host, c.port, &sock);
        if (c.expected.GetSocketError() == static_cast<std::int32_t>(WSAHOST_NOT_FOUND) &&
            result.GetSocketError() == static_cast<std::int32_t>(WSATRY_AGAIN)) {
            // A resolver that cannot be reached answers "try again"; a failure all the same.
            EXPECT_EQ(result.GetResult(), CS_TRANSPORT_ERROR);
        } else {
            EXPECT_EQ(result, c.expected);
        }
        EXPECT_EQ(sock, 12345u);
        if (result.GetSocketError() != 0) {
            EXPECT_EQ(CSGetLastTransportError(), result.GetSocketError());
        }
        CSShutdown();
    }
}

TEST_F(ConnectionTest, ConnectGivesUpAfterItsTimeOut)
{
    options.connectTimeout = 30ms;
    ASSERT_EQ(Start(), CS_SUCCESS);
    Unanswering unanswering;
    SOCKET sock = 0;
    EXPECT_EQ(CSConnect("127.0.0.1", LocalPort(unanswering.server.Get()), &sock),
              CSResultClass(CS_TRANSPORT_ERROR, static_cast<std::int32_t>(WSAETIMEDOUT)));
}

TEST_F(ConnectionTest, ShutDownCutsAWaitingConnectShort)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Unanswering unanswering;
    const std::uint64_t waits = Hooks().connectWaits.Value();
    CSResultClass result(-1, -1);
    std::thread connecting([&] {
        SOCKET sock = 0;
        result = CSConnect("127.0.0.1", LocalPort(unanswering.server.Get()), &sock);
    });
    ASSERT_TRUE(Hooks().connectWaits.AwaitAtLeast(waits + 1, plat::testing::kHangGuard));
    CSShutdown();
    connecting.join();
    EXPECT_EQ(result, CSResultClass(CS_LAYER_SHUTDOWN, 0));
}

// Whatever pieces the peer's stream arrives in, the frames come out whole and in
// order, the largest body included, and all of them before the peer's close.
TEST_F(ConnectionTest, PeersFramesArriveWholeAndBeforeItsDisconnect)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    std::mt19937 random(7);
    const std::vector<std::pair<std::int32_t, Bytes>> frames = {
        {1, Body(5)},         {2, {}},        {3, Body(kMaxFrameBody, 4)}, {4, Body(32768, 5)},
        {5, Body(1000000, 6)}, {-6, Body(64)}, {7, Body(1)},
    };
    Bytes stream;
    for (const auto& [type, body] : frames) {
        const Bytes frame = Frame(type, body);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    const int on = 1;
    ::setsockopt(peer.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread sender([&] {
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + random() % 9000);
            SendAll(peer, Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + piece)));
            at += piece;
        }
        peer.Reset();
    });
    for (const auto& [type, body] : frames) {
        const Event event = AwaitEvent();
        ASSERT_EQ(event.result, CS_SUCCESS);
        EXPECT_EQ(event.kind, CS_EVENT_MESSAGE);
        EXPECT_EQ(event.socket, sock);
        EXPECT_EQ(event.msgType, type);
        EXPECT_EQ(event.length, static_cast<std::int32_t>(body.size()));
        EXPECT_EQ(event.hasPayload, !body.empty());
        EXPECT_TRUE(event.body == body) << "frame of type " << type;
    }
    sender.join();
    const Event last = AwaitEvent();
    EXPECT_EQ(last.kind, CS_EVENT_DISCONNECTED);
    EXPECT_EQ(last.socket, sock);
}

TEST_F(ConnectionTest, OversizedHeaderClosesTheConnectionOnceKeepingEarlierFrames)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    ScopedLogCapture capture("KestrovaGlobal");
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    Bytes stream = Frame(1, Body(10));
    for (const Bytes& more : {Frame(2, {}), Header(3, kMaxFrameBody + 1), Body(100)}) {
        stream.insert(stream.end(), more.begin(), more.end());
    }
    SendAll(peer, stream);

    EXPECT_EQ(AwaitEvent().msgType, 1);
    EXPECT_EQ(AwaitEvent().msgType, 2);
    const Event closed = AwaitEvent();
    EXPECT_EQ(closed.kind, CS_EVENT_DISCONNECTED);
    EXPECT_EQ(closed.socket, sock);
    EXPECT_TRUE(capture->Contains("since its last message specified a size greater than 2M."));
    EXPECT_EQ(ReceiveExactly(peer, 1).size(), 0u);
    SendAll(peer, Frame(4, Body(3)));
    AwaitCommandsRun();
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);
}

TEST_F(ConnectionTest, DisconnectTwiceGivesOneEvent)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    CSDisconnect(sock);
    CSDisconnect(sock);
    AwaitCommandsRun();
    const Event event = TakeEvent();
    EXPECT_EQ(event.kind, CS_EVENT_DISCONNECTED);
    EXPECT_EQ(event.socket, sock);
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);
    EXPECT_EQ(ReceiveExactly(peer, 1).size(), 0u);
    EXPECT_EQ(CSSend(sock, 1, 0, nullptr), CSResultClass(CS_TRANSPORT_ERROR, static_cast<std::int32_t>(WSAENOTSOCK)));
}

// A closed connection's socket is shut down at once but closed only by the first
// poll the linger after, event or no event.
TEST_F(ConnectionTest, ClosedSocketLingersOnTheClock)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    CSDisconnect(sock);
    AwaitCommandsRun();
    const std::size_t lingering = OpenDescriptors();
    clock.AdvanceSeconds(119);
    EXPECT_EQ(TakeEvent().kind, CS_EVENT_DISCONNECTED);
    EXPECT_EQ(OpenDescriptors(), lingering);
    clock.AdvanceSeconds(1);
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);
    EXPECT_EQ(OpenDescriptors(), lingering - 1);
}

TEST_F(ConnectionTest, SleepClosesEveryConnectionAndWakeAllowsNewOnes)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), firstPeer, secondPeer;
    const SOCKET first = Connect(server, firstPeer);
    const SOCKET second = Connect(server, secondPeer);
    CSOnSleep();
    std::vector<SOCKET> closed;
    for (int i = 0; i < 2; ++i) {
        const Event event = AwaitEvent();
        EXPECT_EQ(event.kind, CS_EVENT_DISCONNECTED);
        closed.push_back(event.socket);
    }
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<SOCKET>{first, second}));
    EXPECT_EQ(ReceiveExactly(firstPeer, 1).size(), 0u);
    SOCKET sock = 0;
    EXPECT_EQ(CSConnect("127.0.0.1", LocalPort(server.Get()), &sock), CSResultClass(CS_NOT_ACCEPTING, 0));

    CSOnWake();
    Fd thirdPeer;
    const SOCKET third = Connect(server, thirdPeer);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    AwaitCommandsRun();
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);
}

TEST_F(ConnectionTest, LocalAddressOfAConnection)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    std::string address;
    EXPECT_EQ(CSGetLocalAddress(sock, &address), CS_SUCCESS);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(CSGetLocalAddress(sock, nullptr), CS_INSUFFICIENT_BUFFER);
    EXPECT_EQ(CSGetLocalAddress(sock + 1000, &address), CS_NOT_CONNECTED);
}

} // namespace
