#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <algorithm>
#include <string>
#include <thread>

#include "common/testsupport/CaptureAppender.h"
#include "pelluvin/tests/TransportFixture.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace {

using namespace pelluvin;
using namespace pelluvin::testing;
using testsupport::ScopedLogCapture;

// The positions of the lines in the captured log, -1 for a missing one.
std::vector<long> Positions(const std::vector<std::string>& messages, const std::vector<std::string>& lines)
{
    std::vector<long> positions;
    for (const std::string& line : lines) {
        auto it = std::find(messages.begin(), messages.end(), line);
        positions.push_back(it == messages.end() ? -1 : it - messages.begin());
    }
    return positions;
}

using StartupTest = TransportTest;

TEST_F(StartupTest, ShutDownBeforeStartDoesNothing)
{
    ScopedLogCapture capture("KestrovaGlobal");
    CSShutdown();
    EXPECT_TRUE(capture->Messages().empty());
    _CSEVENT e;
    EXPECT_EQ(CSGetNextEvent(0, &e), CS_LAYER_SHUTDOWN);
}

TEST_F(StartupTest, ShutDownTakesItsStepsInOrderAndAFreshStartBeginsEmpty)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    Connect(server, peer);
    const std::uint64_t queued = Hooks().eventsQueued.Value();
    SendAll(peer, Frame(1, Body(3)));
    ASSERT_TRUE(Hooks().eventsQueued.AwaitAtLeast(queued + 1, plat::testing::kHangGuard));
    {
        ScopedLogCapture capture("KestrovaGlobal");
        CSShutdown();
        const std::vector<long> at = Positions(
            capture->Messages(), {"Disabling the nework layer.", "Sending the message to close all other sockets.",
                                  "Waiting for the message buffer to clear.", "Networking queue received quit message.",
                                  "Closing the event buffer.", "Performing Winsock cleanup.",
                                  "Finished with network layer cleanup."});
        for (std::size_t i = 0; i < at.size(); ++i) {
            ASSERT_GE(at[i], 0) << "line " << i;
            if (i > 0) {
                EXPECT_GT(at[i], at[i - 1]) << "line " << i;
            }
        }
        // The library's thread closes the connections between the two messages.
        const long closing = Positions(capture->Messages(), {"Closing all connections."})[0];
        EXPECT_GT(closing, at[1]);
        EXPECT_LT(closing, at[3]);
    }
    EXPECT_EQ(TakeEvent().result, CS_LAYER_SHUTDOWN);
    // The library let go of the connection: its peer reads the end of the stream.
    EXPECT_EQ(ReceiveExactly(peer, 1).size(), 0u);

    ASSERT_EQ(Start(), CS_SUCCESS);
    EXPECT_EQ(TakeEvent().result, CS_NO_EVENT);
}

TEST_F(StartupTest, SecondStartChangesNothing)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    const SOCKET sock = Connect(server, peer);
    const std::uint64_t queued = Hooks().eventsQueued.Value();
    SendAll(peer, Frame(9, Body(2)));
    ASSERT_TRUE(Hooks().eventsQueued.AwaitAtLeast(queued + 1, plat::testing::kHangGuard));

    EXPECT_EQ(CSStartup(), CS_SUCCESS);
    const Event event = TakeEvent();
    EXPECT_EQ(event.result, CS_SUCCESS);
    EXPECT_EQ(event.msgType, 9);
    EXPECT_EQ(CSSend(sock, 1, 0, nullptr), CSResultClass(CS_SUCCESS, 0));
}

TEST_F(StartupTest, FailedWinsockStartLeavesTheLibraryStoppedWithItsError)
{
    ScopedLogCapture capture("KestrovaGlobal");
    FailNextWinsockStartup(WSAEINVAL);
    EXPECT_EQ(Start(), CS_TRANSPORT_ERROR);
    EXPECT_TRUE(capture->Contains("Error unable to start Winsock 1.1!"));
    EXPECT_TRUE(capture->Contains("Finished with network layer cleanup."));

    plat::SetLastError(0);
    EXPECT_EQ(CSGetLastTransportError(), static_cast<std::int32_t>(WSAEINVAL));
    std::int32_t elsewhere = 0;
    std::thread([&] { elsewhere = CSGetLastTransportError(); }).join();
    EXPECT_EQ(elsewhere, static_cast<std::int32_t>(WSAEINVAL));

    SOCKET sock = 0;
    EXPECT_EQ(CSConnect("127.0.0.1", 1, &sock), CSResultClass(CS_LAYER_SHUTDOWN, 0));
    EXPECT_EQ(TakeEvent().result, CS_LAYER_SHUTDOWN);

    ASSERT_EQ(Start(), CS_SUCCESS);
    EXPECT_EQ(CSGetLastTransportError(), 0);
}

TEST_F(StartupTest, GetNextEventArguments)
{
    _CSEVENT e;
    EXPECT_EQ(CSGetNextEvent(0, &e), CS_LAYER_SHUTDOWN);
    ASSERT_EQ(Start(), CS_SUCCESS);
    EXPECT_EQ(CSGetNextEvent(0, &e), CS_NO_EVENT);
    EXPECT_EQ(CSGetNextEvent(1, &e), CS_BAD_QUEUE_INDEX);
    ScopedLogCapture capture("KestrovaGlobal");
    EXPECT_EQ(CSGetNextEvent(0, nullptr), CS_TRANSPORT_ERROR);
    EXPECT_TRUE(capture->Contains("CSGetNextEvent pEvt is NULL!"));
}

// After the stop the library still reads (and still closes connections) but
// queues nothing, and polls answer that the layer is shut down.
TEST_F(StartupTest, StoppedEventPumpReadsButQueuesNothing)
{
    ASSERT_EQ(Start(), CS_SUCCESS);
    Fd server = BoundSocket(SOCK_STREAM), peer;
    Connect(server, peer);
    CSStopEventPump();
    const std::uint64_t queued = Hooks().eventsQueued.Value();
    SendAll(peer, Frame(3, Body(10)));
    ::shutdown(peer.Get(), SHUT_WR);
    EXPECT_EQ(ReceiveExactly(peer, 1).size(), 0u);
    EXPECT_EQ(Hooks().eventsQueued.Value(), queued);
    EXPECT_EQ(TakeEvent().result, CS_LAYER_SHUTDOWN);

    Fd again;
    Connect(server, again);
}

TEST_F(StartupTest, MyNameAndAddress)
{
    char16_t name[256], address[32];
    EXPECT_EQ(CSGetMyNameAndIP(name, 256, address, 32), CS_LAYER_SHUTDOWN);
    ASSERT_EQ(Start(), CS_SUCCESS);
    EXPECT_EQ(CSGetMyNameAndIP(nullptr, 256, address, 32), CS_INSUFFICIENT_BUFFER);
    EXPECT_EQ(CSGetMyNameAndIP(name, 256, address, 0), CS_INSUFFICIENT_BUFFER);

    ASSERT_EQ(CSGetMyNameAndIP(name, 256, address, 32), CS_SUCCESS);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    EXPECT_EQ(plat::Utf16ToUtf8(name), host);
    const std::string dotted = plat::Utf16ToUtf8(address);
    in_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET, dotted.c_str(), &parsed), 1) << dotted;

    // A host named by loopback only (as Debian names it) still gives an address
    // the server can reach, when the machine has one.
    bool hasOutsideAddress = false;
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET &&
            (ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr) >> 24) != 127) {
            hasOutsideAddress = true;
        }
    }
    ::freeifaddrs(list);
    if (hasOutsideAddress) {
        EXPECT_NE(dotted.rfind("127.", 0), 0u) << dotted;
    }

    // Short buffers are written within their sizes.
    char16_t small[8];
    std::fill(std::begin(small), std::end(small), u'#');
    ASSERT_EQ(CSGetMyNameAndIP(name, 256, small, 4), CS_SUCCESS);
    EXPECT_EQ(std::u16string(small), plat::Utf8ToUtf16(dotted.substr(0, 3)));
    EXPECT_EQ(small[4], u'#');
    std::fill(std::begin(small), std::end(small), u'#');
    EXPECT_EQ(CSGetMyNameAndIP(small, 1, address, 32), CS_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[0], u'\0');
    EXPECT_EQ(small[1], u'#');
}

TEST_F(StartupTest, PortAndListenSocketQueriesNeedNoStart)
{
    std::uint32_t port = 99;
    EXPECT_EQ(CSGetUDPPort(&port), CS_SUCCESS);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(CSSetUDPPort(6100), CS_SUCCESS);
    ASSERT_EQ(Start(), CS_SUCCESS);
    CSShutdown();
    EXPECT_EQ(CSGetUDPPort(&port), CS_SUCCESS);
    EXPECT_EQ(port, 6100u);
    SOCKET sock = 0;
    EXPECT_EQ(CSGetClientListenSocket(&sock), CS_SUCCESS);
    EXPECT_EQ(sock, INVALID_SOCKET);
    EXPECT_EQ(CSGetClientListenSocket(nullptr), CS_SUCCESS);
}

} // namespace
