// A server that sends broken frames: each is logged and the connection kept,
// but the log takes at most ten of a connection's in a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kestrovaqx/communication/tests/CommunicationRig.h"
#include "pelluvin/messages/OneByteMsgs.h"

namespace {

using commtest::Bytes;
using commtest::CommunicationRig;
using commtest::FrameOf;

class MalformedMessages : public CommunicationRig {
protected:
    std::size_t Count(const std::string& fragment)
    {
        const auto messages = capture->Messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(fragment) != std::string::npos;
        }));
    }
    // The one event pump takes frames in order: after the ping's answer, every
    // frame sent before it has been handled.
    void SendAndAwaitPing(int broken, std::size_t pings)
    {
        // A version message of three bytes instead of eight.
        const Bytes frame = FrameOf(CServerVersionMsg::kType, Bytes{1, 2, 3});
        for (int i = 0; i < broken; ++i) server.Send(frame);
        CPingMsg ping;
        server.Send(ping);
        ASSERT_TRUE(server.Await([&](const auto& received, int, int) {
            return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [](const auto& f) {
                       return f.type == CPingAckMsg::kType;
                   })) >= pings;
        }));
    }
};

TEST_F(MalformedMessages, TenAMinuteAreLoggedAndTheRestCounted)
{
    Connect();
    SendAndAwaitPing(30, 1);
    EXPECT_EQ(Count("Malformed message from client"), 10u);
    EXPECT_EQ(Count("Failed sanity test"), 10u);
    EXPECT_EQ(Count("Left out"), 0u);
    EXPECT_TRUE(comm->Proxy().IsConnected());

    clock.AdvanceSeconds(59);
    SendAndAwaitPing(1, 2);
    EXPECT_EQ(Count("Malformed message from client"), 10u);
    clock.AdvanceSeconds(1);
    SendAndAwaitPing(1, 3);
    EXPECT_EQ(Count("Left out 21 more malformed messages from conn="), 1u);
    EXPECT_EQ(Count("Malformed message from client"), 11u);
    EXPECT_EQ(server.Closed(), 0);
}

} // namespace
