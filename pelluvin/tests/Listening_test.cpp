#include <gtest/gtest.h>

#include "common/testsupport/CaptureAppender.h"
#include "pelluvin/tests/TransportFixture.h"

namespace {

using namespace pelluvin;
using namespace pelluvin::testing;
using testsupport::ScopedLogCapture;

// A port the kernel chose and nobody holds now.
std::uint16_t FreePort()
{
    Fd probe = BoundSocket(SOCK_STREAM, false);
    return LocalPort(probe.Get());
}

Fd ConnectTo(std::uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    timeval timeout{10, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

using ListeningTest = TransportTest;

TEST_F(ListeningTest, AcceptedPeersTalkBothWays)
{
    const std::uint16_t port = FreePort();
    ScopedLogCapture capture("KestrovaGlobal");
    ASSERT_EQ(Start(port), CS_SUCCESS);
    Fd peer = ConnectTo(port);
    SendAll(peer, Frame(12, Body(4)));
    const Event event = AwaitEvent();
    ASSERT_EQ(event.kind, CS_EVENT_MESSAGE);
    EXPECT_EQ(event.msgType, 12);
    EXPECT_TRUE(capture->Contains("Successfully accepted connection from 127.0.0.1 on socket"));

    ASSERT_EQ(CSSend(event.socket, 13, 2, Body(2).data()), CSResultClass(CS_SUCCESS, 0));
    EXPECT_EQ(ReceiveExactly(peer, 10), Frame(13, Body(2)));

    CSShutdown();
    EXPECT_TRUE(capture->Contains("Closing the TCP listening socket."));
    EXPECT_EQ(ReceiveExactly(peer, 1).size(), 0u);
}

TEST_F(ListeningTest, AsleepRefusesConnections)
{
    const std::uint16_t port = FreePort();
    ASSERT_EQ(Start(port), CS_SUCCESS);
    CSOnSleep();
    ScopedLogCapture capture("KestrovaGlobal");
    Fd refused = ConnectTo(port);
    EXPECT_EQ(ReceiveExactly(refused, 1).size(), 0u);
    EXPECT_TRUE(capture->Contains("Rejected connection attempt from 127.0.0.1 since the network layer is disabled."));

    CSOnWake();
    Fd accepted = ConnectTo(port);
    SendAll(accepted, Frame(3, {}));
    EXPECT_EQ(AwaitEvent().msgType, 3);
}

// A port that cannot be had fails the start-up, yet the library is started.
TEST_F(ListeningTest, BusyPortFailsTheStartButLeavesTheLibraryStarted)
{
    Fd holder = BoundSocket(SOCK_STREAM);
    ASSERT_EQ(Start(LocalPort(holder.Get())), CS_TRANSPORT_ERROR);
    EXPECT_EQ(CSGetLastTransportError(), 10048); // WSAEADDRINUSE
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    Connect(server, peer);
}

} // namespace
