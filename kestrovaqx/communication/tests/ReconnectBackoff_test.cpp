#include "kestrovaqx/communication/ReconnectBackoff.h"

#include <gtest/gtest.h>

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

// The client's own base is 2000 ms throughout: the random part after a
// rejection is drawn from the whole base range (1 to 60 s), not up to it.
TEST(ReconnectBackoff, RejectionTakesTheServersMinutesPlusAFreshDrawFromTheBaseRange)
{
    struct Case {
        std::uint32_t maxSeconds;
        std::int32_t minutes;
        std::uint32_t drawn;
        std::uint64_t delay;
    };
    constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {625, 2, 0, 121000},       // never earlier than asked
        {625, 2, 59000, 180000},   // up to a minute later, past the client's own base
        {625, 2, 59001, 121000},   // the draw wraps within the range
        {625, 2, 700, 121700},
        {60, 2, 500, 61500},       // the minutes capped, the spread kept
        {625, 0, 700, 1700},       // no minutes: a fresh base delay, never 0
        {625, 0, 0, 1000},
        {625, -5, 59000, 60000},
        {kMax32, 100000, 0, 6000001000ull}, // past 32 bits
        {kMax32, std::numeric_limits<std::int32_t>::max(), kMax32, 4294967295000ull + 1000 + kMax32 % 59001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minutes << " minutes, drawn " << c.drawn);
        CReconnectBackoff backoff(2000, c.maxSeconds);
        backoff.NextDelay();
        FixedRandom random(c.drawn);
        EXPECT_EQ(backoff.RejectionDelay(c.minutes, random), c.delay);
        EXPECT_EQ(backoff.RetryCount(), 1u); // unchanged
        EXPECT_EQ(backoff.BaseDelay(), 2000u);
    }
}

TEST(ReconnectBackoff, EachRejectionDrawsItsRandomPartAgain)
{
    class SequenceRandom final : public plat::IRandom {
    public:
        std::uint32_t Next() override { return m_values.at(m_next++); }
        std::vector<std::uint32_t> m_values{0, 59000, 29000, 4000};
        std::size_t m_next = 0;
    } random;
    CReconnectBackoff backoff(2000, 625);
    EXPECT_EQ(backoff.RejectionDelay(2, random), 121000u);
    EXPECT_EQ(backoff.RejectionDelay(2, random), 180000u);
    EXPECT_EQ(backoff.RejectionDelay(2, random), 150000u);
    EXPECT_EQ(backoff.RejectionDelay(0, random), 5000u);
    EXPECT_EQ(random.m_next, 4u);
    EXPECT_EQ(backoff.NextDelay(), 2000u); // the non-rejection path keeps the client's base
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
