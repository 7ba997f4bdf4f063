#include <gtest/gtest.h>

#include "pelluvin/tests/TransportFixture.h"
#include "platform/base/HangGuard.h"

namespace {

using namespace pelluvin;
using namespace pelluvin::testing;

using BackPressureTest = TransportTest;

// Over either limit the library stops reading until the caller has taken events;
// it loses nothing, and a disconnect asked for meanwhile happens at once.
TEST_F(BackPressureTest, FullQueuePausesReadingWithoutLoss)
{
    struct Case {
        const char* name;
        std::int32_t maxEvents;
        std::uint64_t maxBytes;
        std::size_t bodySize;
    } cases[] = {
        {"event limit", 4, 64ull << 20, 3},
        {"byte limit", 2500, 5000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.maxQueuedEvents = c.maxEvents;
        options.maxQueuedBytes = c.maxBytes;
        ASSERT_EQ(Start(), CS_SUCCESS);
        Fd server = BoundSocket(SOCK_STREAM), busyPeer, otherPeer;
        const SOCKET busy = Connect(server, busyPeer);
        const SOCKET other = Connect(server, otherPeer);

        constexpr int kFrames = 300;
        Bytes stream;
        for (int i = 0; i < kFrames; ++i) {
            const Bytes frame = Frame(i, Body(c.bodySize, static_cast<std::uint8_t>(i)));
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        const std::uint64_t pauses = Hooks().readingPaused.Value();
        SendAll(busyPeer, stream);
        busyPeer.Reset();
        ASSERT_TRUE(Hooks().readingPaused.AwaitAtLeast(pauses + 1, plat::testing::kHangGuard));

        const std::uint64_t queued = Hooks().eventsQueued.Value();
        CSDisconnect(other);
        ASSERT_TRUE(Hooks().eventsQueued.AwaitAtLeast(queued + 1, plat::testing::kHangGuard));

        int next = 0;
        int otherClosed = 0, busyClosed = 0;
        while (busyClosed == 0) {
            const Event event = AwaitEvent();
            ASSERT_EQ(event.result, CS_SUCCESS);
            if (event.kind == CS_EVENT_DISCONNECTED) {
                ++(event.socket == other ? otherClosed : busyClosed);
                continue;
            }
            ASSERT_EQ(event.socket, busy);
            ASSERT_EQ(event.msgType, next);
            ASSERT_TRUE(event.body == Body(c.bodySize, static_cast<std::uint8_t>(next)));
            ++next;
        }
        EXPECT_EQ(next, kFrames);
        EXPECT_EQ(otherClosed, 1);
        CSShutdown();
    }
}

} // namespace
