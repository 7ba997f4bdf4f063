#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testsupport/CaptureAppender.h"
#include "pelluvin/tests/TransportFixture.h"
#include "platform/base/HangGuard.h"

namespace {

using namespace pelluvin;
using namespace pelluvin::testing;
using testsupport::ScopedLogCapture;

std::uint16_t FreeUdpPort()
{
    Fd probe = BoundSocket(SOCK_DGRAM, false);
    return LocalPort(probe.Get());
}

void SendDatagram(std::uint16_t port, const Bytes& bytes)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    ASSERT_EQ(::sendto(fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(bytes.size()));
}

// Nobody holds the port: the listener's socket is closed.
bool PortIsFree(std::uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class UdpListenerTest : public TransportTest {
protected:
    UdpListenerTest()
    {
        port = FreeUdpPort();
        CSSetUDPPort(port);
        options.udpWaitStep = 1ms;
        record.keepRunning = true;
        record.timeUpMsgType = 47;
    }
    ~UdpListenerTest() override
    {
        CSShutdown();
        CSSetUDPPort(0);
    }

    SOCKET StartListener()
    {
        EXPECT_EQ(CSStartUDPListenThread(&record), CS_SUCCESS);
        SOCKET sock = INVALID_SOCKET;
        CSGetClientListenSocket(&sock);
        EXPECT_NE(sock, INVALID_SOCKET);
        return sock;
    }

    std::uint16_t port = 0;
    UDPLISTENDATA record;
};

struct CountdownCase {
    const char* name;
    std::int32_t waitSeconds;
    // At this wait the test writes the state (and the new wait seconds); 0: never.
    std::uint64_t actAt;
    std::int32_t newState;
    std::int32_t newWaitSeconds;
    std::uint64_t expectedWaits;
    std::size_t expectedTimeUps;
    const char* expectedLine;
};

TEST_F(UdpListenerTest, CountdownTable)
{
    const CountdownCase cases[] = {
        // 300 seconds are 150 waits of 2, then 60 more are 30.
        {"default wait, no answer", 0, 0, 0, 0, 180, 1, "Time is up and clustering not in progress"},
        {"own wait", 4, 0, 0, 0, 32, 1, "Time is up and clustering not in progress"},
        {"renewed in the extra time", 0, 155, UDP_LISTEN_RENEW, 120, 155 + 60 + 30, 2, "Wait time renewed to 120 seconds"},
        {"renewed with 0", 0, 155, UDP_LISTEN_RENEW, 0, 155 + 150 + 30, 2, "Wait time renewed to 0 seconds"},
        {"done", 0, 10, UDP_LISTEN_DONE, 0, 10, 0, "Clustering process is done"},
    };
    for (const CountdownCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::uint64_t> waits{0};
        options.udpAfterWait = [&](std::uint64_t n) {
            waits = n;
            if (n == c.actAt) {
                record.waitSeconds = c.newWaitSeconds;
                record.state = c.newState;
            }
        };
        ASSERT_EQ(Start(), CS_SUCCESS);
        record.waitSeconds = c.waitSeconds;
        ScopedLogCapture capture("KestrovaGlobal");
        const std::uint64_t ended = Hooks().udpListenersEnded.Value();
        const SOCKET sock = StartListener();
        ASSERT_TRUE(Hooks().udpListenersEnded.AwaitAtLeast(ended + 1, plat::testing::kHangGuard));
        EXPECT_EQ(waits, c.expectedWaits);
        EXPECT_TRUE(capture->Contains(c.expectedLine));
        EXPECT_TRUE(capture->Contains("ClientListenProc: Thread exited."));

        std::size_t timeUps = 0;
        for (Event event = TakeEvent(); event.result == CS_SUCCESS; event = TakeEvent()) {
            EXPECT_EQ(event.kind, CS_EVENT_MESSAGE);
            EXPECT_EQ(event.socket, sock);
            EXPECT_EQ(event.msgType, 47);
            EXPECT_EQ(event.body.size(), 1u);
            EXPECT_TRUE(event.listenerTimeUp);
            ++timeUps;
        }
        EXPECT_EQ(timeUps, c.expectedTimeUps);
        SOCKET after = 0;
        CSGetClientListenSocket(&after);
        EXPECT_EQ(after, INVALID_SOCKET);
        AwaitCommandsRun();
        EXPECT_TRUE(PortIsFree(port));
        CSShutdown();
    }
}

TEST_F(UdpListenerTest, DatagramsBecomeEventsOfTheListenSocket)
{
    options.udpWaitStep = 10min;
    ASSERT_EQ(Start(), CS_SUCCESS);
    const SOCKET sock = StartListener();

    SendDatagram(port, Frame(41, Body(20)));
    Event event = AwaitEvent();
    EXPECT_EQ(event.kind, CS_EVENT_MESSAGE);
    EXPECT_EQ(event.socket, sock);
    EXPECT_EQ(event.msgType, 41);
    EXPECT_EQ(event.length, 20);
    EXPECT_EQ(event.body, Body(20));
    EXPECT_FALSE(event.listenerTimeUp);

    // The listener's own time-up type from anyone is just a datagram; its empty
    // body still comes with a payload.
    SendDatagram(port, Frame(47, {}));
    event = AwaitEvent();
    EXPECT_EQ(event.msgType, 47);
    EXPECT_EQ(event.length, 0);
    EXPECT_TRUE(event.hasPayload);
    EXPECT_FALSE(event.listenerTimeUp);
}

TEST_F(UdpListenerTest, MalformedDatagramsAreDroppedAndListeningGoesOn)
{
    struct Case {
        const char* name;
        Bytes datagram;
        const char* why;
    };
    Bytes claimsMore = Header(41, 30);
    const Bytes twenty = Body(20);
    claimsMore.insert(claimsMore.end(), twenty.begin(), twenty.end());
    Bytes claimsLess = Header(41, 10);
    claimsLess.insert(claimsLess.end(), twenty.begin(), twenty.end());
    const Case cases[] = {
        {"7 bytes", Bytes(7, 0x29), "shorter than its header"},
        {"claims 30, 20 present", claimsMore, "length field differs from its body"},
        {"claims 10, 20 present", claimsLess, "length field differs from its body"},
        {"1600 bytes", Frame(41, Body(1592)), "larger than 1500 bytes"},
    };
    options.udpWaitStep = 10min;
    ASSERT_EQ(Start(), CS_SUCCESS);
    StartListener();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture capture("KestrovaGlobal");
        SendDatagram(port, c.datagram);
        SendDatagram(port, Frame(42, Body(3)));
        const Event event = AwaitEvent();
        EXPECT_EQ(event.msgType, 42);
        EXPECT_TRUE(capture->Contains(std::string("bytes: ") + c.why));
    }
}

TEST_F(UdpListenerTest, RestartsLeaveOneListener)
{
    options.udpWaitStep = 10min;
    ASSERT_EQ(Start(), CS_SUCCESS);
    const std::uint64_t ended = Hooks().udpListenersEnded.Value();
    SOCKET previous = INVALID_SOCKET;
    constexpr int kStarts = 20;
    for (int i = 0; i < kStarts; ++i) {
        const SOCKET sock = StartListener();
        EXPECT_NE(sock, previous);
        previous = sock;
        // The one before has ended, not merely been asked to.
        EXPECT_EQ(Hooks().udpListenersEnded.Value(), ended + static_cast<std::uint64_t>(i));
    }
    SendDatagram(port, Frame(41, Body(4)));
    const Event event = AwaitEvent();
    EXPECT_EQ(event.socket, previous);
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);

    CSShutdown();
    EXPECT_EQ(Hooks().udpListenersEnded.Value(), ended + kStarts);
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(UdpListenerTest, SleepEndsTheListenerWithADisconnectEvent)
{
    options.udpWaitStep = 10min;
    ASSERT_EQ(Start(), CS_SUCCESS);
    const SOCKET sock = StartListener();
    CSOnSleep();
    const Event event = AwaitEvent();
    EXPECT_EQ(event.kind, CS_EVENT_DISCONNECTED);
    EXPECT_EQ(event.socket, sock);
    SOCKET after = 0;
    CSGetClientListenSocket(&after);
    EXPECT_EQ(after, INVALID_SOCKET);
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(UdpListenerTest, StopTakesOnlyTheListenerOfItsSocket)
{
    options.udpWaitStep = 10min;
    ASSERT_EQ(Start(), CS_SUCCESS);
    const std::uint64_t ended = Hooks().udpListenersEnded.Value();
    const SOCKET sock = StartListener();
    CSStopUDPListenThread(sock + 1);
    CSStopUDPListenThread(INVALID_SOCKET);
    EXPECT_EQ(Hooks().udpListenersEnded.Value(), ended);
    // Its thread has ended when the call returns, without the record's help.
    CSStopUDPListenThread(sock);
    EXPECT_EQ(Hooks().udpListenersEnded.Value(), ended + 1);
    EXPECT_TRUE(record.keepRunning);
    SOCKET after = 0;
    CSGetClientListenSocket(&after);
    EXPECT_EQ(after, INVALID_SOCKET);
    AwaitCommandsRun();
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(UdpListenerTest, ListeningModeAnswersSuccessWithoutASocket)
{
    Fd probe = BoundSocket(SOCK_STREAM, false);
    const std::uint16_t tcpPort = LocalPort(probe.Get());
    probe.Reset();
    ASSERT_EQ(Start(tcpPort), CS_SUCCESS);
    EXPECT_EQ(CSStartUDPListenThread(&record), CS_SUCCESS);
    SOCKET sock = 0;
    CSGetClientListenSocket(&sock);
    EXPECT_EQ(sock, INVALID_SOCKET);
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(UdpListenerTest, TakenPortIsATransportError)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(CSStartUDPListenThread(&record), CS_TRANSPORT_ERROR);
    EXPECT_EQ(CSGetLastTransportError(), static_cast<std::int32_t>(WSAEADDRINUSE));
}

TEST_F(UdpListenerTest, WaitForEventWakesForAnEventAndForTheStop)
{
    options.udpWaitStep = 10min;
    ASSERT_EQ(Start(), CS_SUCCESS);
    StartListener();
    EXPECT_EQ(CSWaitForEvent(0, 0), CS_NO_EVENT);
    EXPECT_EQ(CSWaitForEvent(1, 0), CS_BAD_QUEUE_INDEX);

    std::thread sender([&] { SendDatagram(port, Frame(41, Body(2))); });
    EXPECT_EQ(CSWaitForEvent(0, 600000), CS_SUCCESS);
    sender.join();
    EXPECT_EQ(TakeEvent().msgType, 41);

    std::thread stopper([] { CSStopEventPump(); });
    EXPECT_EQ(CSWaitForEvent(0, 600000), CS_LAYER_SHUTDOWN);
    stopper.join();
}

} // namespace
