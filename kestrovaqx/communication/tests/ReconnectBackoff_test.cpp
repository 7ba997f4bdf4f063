#include "kestrovaqx/communication/ReconnectBackoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

class FixedRandom : public plat::IRandom {
public:
    explicit FixedRandom(std::uint32_t value) : m_value(value) {}
    std::uint32_t Next() override { return m_value; }

private:
    std::uint32_t m_value;
};

std::vector<std::uint64_t> Delays(CReconnectBackoff& backoff, int count)
{
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < count; ++i) delays.push_back(backoff.NextDelay());
    return delays;
}

TEST(ReconnectBackoff, GrowsFivefoldUpToTheMaximumAndStartsAgainAfterTwoConnectedMinutes)
{
    CReconnectBackoff backoff(2000, 30);
    EXPECT_EQ(Delays(backoff, 4), (std::vector<std::uint64_t>{2000, 10000, 30000, 30000}));
    EXPECT_EQ(backoff.RetryCount(), 2u); // not grown once the maximum is reached

    EXPECT_FALSE(backoff.OnConnectedMinutes(1));
    EXPECT_EQ(backoff.NextDelay(), 30000u);
    EXPECT_TRUE(backoff.OnConnectedMinutes(2));
    EXPECT_EQ(backoff.RetryCount(), 0u);
    EXPECT_EQ(Delays(backoff, 2), (std::vector<std::uint64_t>{2000, 10000}));
    EXPECT_FALSE(CReconnectBackoff(2000, 30).OnConnectedMinutes(5)); // nothing to start again
}

TEST(ReconnectBackoff, HugeMaximumNeitherWrapsNorStops)
{
    CReconnectBackoff backoff(5000, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(backoff.MaxDelay(), 4294967295000ull);
    const auto delays = Delays(backoff, 40);
    EXPECT_EQ(delays[9], 5000ull * 1953125ull); // 5^9: past 32 bits, exact
    for (std::size_t i = 1; i < delays.size(); ++i) EXPECT_GE(delays[i], delays[i - 1]);
    EXPECT_EQ(delays.back(), 4294967295000ull);
}

// Each case's first attempt was placed by the client's base: after the
// rejection the delay is the (capped) minutes + 60 s + the fresh draw - that base.
TEST(ReconnectBackoff, RejectionTakesTheServersMinutesPlusTheClientsSlotInAFreshMinute)
{
    struct Case {
        std::uint32_t base;
        std::uint32_t maxSeconds;
        std::int32_t minutes;
        std::uint32_t drawn;
        std::uint64_t delay;
    };
    constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {60000, 625, 2, 0, 121000},      // the earliest: a second past the minutes
        {1000, 625, 2, 59000, 239000},   // the latest: a second short of two minutes past
        {2000, 625, 2, 1000, 180000},    // the same slot again: a minute past
        {2000, 625, 2, 59001, 179000},   // the draw wraps within the range
        {2000, 60, 2, 1000, 120000},     // the minutes capped, the slot kept
        {2000, 625, 0, 1000, 60000},     // no minutes: the slot alone, never 0
        {2000, 625, -5, 59000, 118000},
        {59999, 625, 0, 0, 1001},        // the smallest base delay: just above,
        {60000, 625, 0, 0, 1000},        // at it,
        {60001, 625, 0, 0, 1000},        // and a base from outside the range kept to it
        {200000, 625, 2, 0, 121000},
        {2000, kMax32, 100000, 1000, 6000060000ull}, // past 32 bits
        {2000, kMax32, std::numeric_limits<std::int32_t>::max(), kMax32,
         4294967295000ull + 60000 + (1000 + kMax32 % 59001) - 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << ", " << c.minutes << " minutes, drawn " << c.drawn);
        CReconnectBackoff backoff(c.base, c.maxSeconds);
        backoff.NextDelay();
        FixedRandom random(c.drawn);
        EXPECT_EQ(backoff.RejectionDelay(c.minutes, random), c.delay);
        EXPECT_EQ(backoff.RetryCount(), 1u); // unchanged
        EXPECT_EQ(backoff.BaseDelay(), c.base);
    }
}

// The n-th return after a first attempt placed by the base falls at the sum
// of the minutes and a minute per rejection plus that rejection's own draw,
// whatever the draws before it; a failed attempt or a completed connection
// counts from the base again.
TEST(ReconnectBackoff, RejectionsKeepEachReturnInItsOwnMinute)
{
    class SequenceRandom final : public plat::IRandom {
    public:
        std::uint32_t Next() override { return m_values.at(m_next++); }
        std::vector<std::uint32_t> m_values{0, 59000, 29000, 4000, 59000, 0, 59000, 30000};
        std::size_t m_next = 0;
    } random;
    CReconnectBackoff backoff(2000, 625);
    std::uint64_t at = backoff.NextDelay();
    EXPECT_EQ(at, 2000u);
    std::uint64_t cycles = 0;
    const std::int32_t minutes[] = {2, 2, 0, 2, 5};
    for (const std::int32_t m : minutes) {
        const std::uint64_t delay = backoff.RejectionDelay(m, random);
        EXPECT_GE(delay, static_cast<std::uint64_t>(std::max(m, 0)) * 60000u + 1000u);
        at += delay;
        cycles += static_cast<std::uint64_t>(std::max(m, 0)) * 60000u + 60000u;
        EXPECT_EQ(at, cycles + 1000 + random.m_values[random.m_next - 1] % 59001) << "return " << random.m_next;
    }
    EXPECT_EQ(random.m_next, 5u);

    // A draw of 60 s placed the last return; a failed attempt puts the base back.
    EXPECT_EQ(backoff.NextDelay(), 10000u); // the non-rejection path as before
    EXPECT_EQ(backoff.RejectionDelay(2, random), 120000u + 60000u + 1000u - 2000u);
    backoff.OnConnected();
    EXPECT_EQ(backoff.RejectionDelay(2, random), 120000u + 60000u + 60000u - 2000u);
    EXPECT_EQ(backoff.RejectionDelay(2, random), 120000u + 60000u + 31000u - 60000u);
}

TEST(ReconnectBackoff, BaseDelayBetweenOneSecondAndAMinute)
{
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1000},
                                                             {59000, 60000},
                                                             {59001, 1000},
                                                             {4000, 5000},
                                                             {std::numeric_limits<std::uint32_t>::max(),
                                                              1000 + 0xFFFFFFFFu % 59001}};
    for (const auto& [drawn, base] : cases) {
        FixedRandom random(drawn);
        EXPECT_EQ(CReconnectBackoff::DrawBaseDelay(random), base);
    }
}

} // namespace
