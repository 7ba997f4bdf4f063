#include "kestrovaqx/communication/ReconnectBackoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

std::vector<std::uint64_t> Delays(CReconnectBackoff& backoff, int count)
{
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < count; ++i) delays.push_back(backoff.NextDelay(false, 0));
    return delays;
}

TEST(ReconnectBackoff, GrowsFivefoldUpToTheMaximumAndStartsAgainAfterTwoConnectedMinutes)
{
    CReconnectBackoff backoff(2000, 30);
    EXPECT_EQ(Delays(backoff, 4), (std::vector<std::uint64_t>{2000, 10000, 30000, 30000}));
    EXPECT_EQ(backoff.RetryCount(), 2u); // not grown once the maximum is reached

    EXPECT_FALSE(backoff.OnConnectedMinutes(1));
    EXPECT_EQ(backoff.NextDelay(false, 0), 30000u);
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

TEST(ReconnectBackoff, RejectionTakesTheServersMinutes)
{
    struct Case {
        std::uint32_t maxSeconds;
        std::int32_t minutes;
        std::uint64_t delay;
    };
    const Case cases[] = {
        {625, 2, 120000},
        {60, 2, 60000},  // capped
        {625, -5, 0},    // negative counts as 0
        {std::numeric_limits<std::uint32_t>::max(), 100000, 6000000000ull}, // past 32 bits
        {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int32_t>::max(), 4294967295000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        CReconnectBackoff backoff(2000, c.maxSeconds);
        backoff.NextDelay(false, 0);
        EXPECT_EQ(backoff.NextDelay(true, c.minutes), c.delay);
        EXPECT_EQ(backoff.RetryCount(), 1u); // unchanged
    }
}

class FixedRandom : public plat::IRandom {
public:
    explicit FixedRandom(std::uint32_t value) : m_value(value) {}
    std::uint32_t Next() override { return m_value; }

private:
    std::uint32_t m_value;
};

TEST(ReconnectBackoff, BaseDelayBetweenOneAndFiveSeconds)
{
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 1000}, {4000, 5000}, {4001, 1000}, {std::numeric_limits<std::uint32_t>::max(), 1000 + 0xFFFFFFFFu % 4001}};
    for (const auto& [drawn, base] : cases) {
        FixedRandom random(drawn);
        EXPECT_EQ(CReconnectBackoff::DrawBaseDelay(random), base);
    }
}

} // namespace
