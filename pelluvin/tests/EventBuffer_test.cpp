#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/testsupport/CaptureAppender.h"
#include "pelluvin/EventBuffer.h"
#include "platform/base/Clock.h"

namespace {

using namespace pelluvin;

std::unique_ptr<std::uint8_t[]> Payload(std::size_t size)
{
    auto payload = std::make_unique<std::uint8_t[]>(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i);
    return payload;
}

class EventBufferTest : public ::testing::Test {
protected:
    plat::ManualClock clock;
    CEventBuffer buffer{clock, {4, 1000, 120}};
};

TEST_F(EventBufferTest, EventsComeOutInOrderWithTheirPayloads)
{
    buffer.AddMessageEvent(5, 42, 3, Payload(3));
    buffer.AddDisconnectEvent(5);
    buffer.AddMessageEvent(6, 7, 0, nullptr);

    _CSEVENT e;
    ASSERT_EQ(buffer.GetNextEvent(0, &e), CS_SUCCESS);
    EXPECT_EQ(e.kind, CS_EVENT_MESSAGE);
    EXPECT_EQ(e.socket, 5u);
    EXPECT_EQ(e.msgType, 42);
    ASSERT_EQ(e.length, 3);
    ASSERT_NE(e.payload, nullptr);
    EXPECT_EQ(e.payload[2], 2);
    CSFreeEvent(&e);
    EXPECT_EQ(e.payload, nullptr);

    ASSERT_EQ(buffer.GetNextEvent(0, &e), CS_SUCCESS);
    EXPECT_EQ(e.kind, CS_EVENT_DISCONNECTED);
    EXPECT_EQ(e.msgType, 0);
    EXPECT_EQ(e.payload, nullptr);
    ASSERT_EQ(buffer.GetNextEvent(0, &e), CS_SUCCESS);
    EXPECT_EQ(e.msgType, 7);
    EXPECT_EQ(e.payload, nullptr);
    EXPECT_EQ(buffer.GetNextEvent(0, &e), CS_NO_EVENT);
}

TEST_F(EventBufferTest, OnlyQueueZeroExists)
{
    buffer.AddDisconnectEvent(1);
    _CSEVENT e;
    EXPECT_EQ(buffer.GetNextEvent(1, &e), CS_BAD_QUEUE_INDEX);
    EXPECT_EQ(buffer.GetNextEvent(0, nullptr), CS_BAD_QUEUE_INDEX);
    EXPECT_EQ(buffer.QueuedCount(), 1);
}

TEST_F(EventBufferTest, StopDropsWhatIsQueuedAndWhatComesLater)
{
    buffer.AddDisconnectEvent(1);
    buffer.Stop();
    buffer.AddMessageEvent(2, 1, 4, Payload(4));
    _CSEVENT e;
    EXPECT_EQ(buffer.GetNextEvent(0, &e), CS_LAYER_SHUTDOWN);
    EXPECT_EQ(buffer.QueuedCount(), 1);
    EXPECT_FALSE(buffer.IsFull());
}

TEST_F(EventBufferTest, FullAboveEitherLimitAndSignalsRoomOnceUnder)
{
    struct Case {
        int events;
        std::int32_t length;
    } cases[] = {{5, 0}, {2, 600}};
    for (const Case& c : cases) {
        CEventBuffer full(clock, {4, 1000, 120});
        for (int i = 0; i < c.events; ++i) full.AddMessageEvent(1, i, c.length, c.length ? Payload(600) : nullptr);
        ASSERT_TRUE(full.IsFull());
        pollfd room{full.RoomDescriptor(), POLLIN, 0};
        EXPECT_EQ(::poll(&room, 1, 0), 0);
        _CSEVENT e;
        ASSERT_EQ(full.GetNextEvent(0, &e), CS_SUCCESS);
        CSFreeEvent(&e);
        EXPECT_EQ(::poll(&room, 1, 0), 1);
        EXPECT_FALSE(full.IsFull());
        full.TakeRoomSignal();
        EXPECT_EQ(::poll(&room, 1, 0), 0);
    }
}

TEST_F(EventBufferTest, LongQueueIsReportedAsItIsTaken)
{
    testsupport::ScopedLogCapture capture("KestrovaGlobal");
    for (int i = 0; i < 1100; ++i) buffer.AddDisconnectEvent(static_cast<SOCKET>(i));
    _CSEVENT e;
    for (int i = 0; i < 1001; ++i) ASSERT_EQ(buffer.GetNextEvent(0, &e), CS_SUCCESS);
    EXPECT_FALSE(capture->Contains("Number of event: "));
    ASSERT_EQ(buffer.GetNextEvent(0, &e), CS_SUCCESS);
    EXPECT_TRUE(capture->Contains("Number of event: 99"));
}

// A shut-down socket stays open until the first take at least the linger after
// its shut-down, event or no event; destroying the buffer closes it at once.
TEST_F(EventBufferTest, LingeringSocketsCloseOnTheFirstTakeAfterTheLinger)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto first = std::make_shared<CSocketDescriptor>(pair[0]);
    auto second = std::make_shared<CSocketDescriptor>(pair[1]);
    std::weak_ptr<CSocketDescriptor> firstSeen = first, secondSeen = second;
    buffer.AddClosedSocket(std::move(first));
    clock.AdvanceSeconds(60);
    buffer.AddClosedSocket(std::move(second));

    _CSEVENT e;
    clock.AdvanceSeconds(59);
    EXPECT_EQ(buffer.GetNextEvent(0, &e), CS_NO_EVENT);
    EXPECT_FALSE(firstSeen.expired());
    clock.AdvanceSeconds(1);
    EXPECT_EQ(buffer.GetNextEvent(0, &e), CS_NO_EVENT);
    EXPECT_TRUE(firstSeen.expired());
    EXPECT_FALSE(secondSeen.expired());
    EXPECT_EQ(buffer.LingeringCount(), 1u);

    auto other = std::make_unique<CEventBuffer>(clock, CEventBuffer::Limits{});
    int more[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, more), 0);
    auto lingering = std::make_shared<CSocketDescriptor>(more[0]);
    std::weak_ptr<CSocketDescriptor> seen = lingering;
    other->AddClosedSocket(std::move(lingering));
    other.reset();
    EXPECT_TRUE(seen.expired());
    ::close(more[1]);
}

} // namespace
