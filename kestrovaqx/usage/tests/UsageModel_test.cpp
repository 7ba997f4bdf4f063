#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kestrovaqx/usage/UsageModel.h"
#include "UsageTestSupport.h"

using usagetest::Day;
using usagetest::FixedRandom;

namespace {

const double kLogEps = std::log(kUsageEpsilon);

// Every slot from..to-1 set to the value.
UsageVec Span(UsageVec day, int from, int to, std::uint16_t value)
{
    for (int i = from; i < to; ++i) day[static_cast<std::size_t>(i)] = value;
    return day;
}

UsageModels Build(const std::vector<UsageVec>& history)
{
    FixedRandom random;
    return BuildUsageModels(history, random);
}

} // namespace

TEST(UsageModelTest, LevelsOfSlotValues)
{
    const std::pair<std::uint16_t, int> cases[] = {{0, 0}, {1, 1}, {5, 1}, {6, 2}, {15, 2}, {65535, 2}};
    for (auto [value, level] : cases) EXPECT_EQ(UsageLevel(value), level) << value;
}

TEST(UsageModelTest, MeanDropsTheRemainderAndSumsWithoutOverflow)
{
    FixedRandom random;
    const UsageVec mean = MeanUsage({Day({{0, 3}, {1, 65535}}), Day({{0, 4}, {1, 65535}})}, random);
    EXPECT_EQ(mean[0], 3);
    EXPECT_EQ(mean[1], 65535);

    // No history: each slot a draw over 32767, truncated, so 1 only for the top draw.
    FixedRandom top(32767 + 32768); // reduced to 0..32767 first
    EXPECT_EQ(MeanUsage({}, top), Span(UsageVec{}, 0, 96, 1));
    FixedRandom below(32766);
    EXPECT_EQ(MeanUsage({}, below), UsageVec{});
}

TEST(UsageModelTest, EmptyHistoryGivesUntrainedModelsThatPredictNothing)
{
    const UsageModels built = Build({});
    ASSERT_EQ(built.models.size(), 2u);
    EXPECT_EQ(built.models[0].Days(), 0u);
    EXPECT_EQ(built.models[1].Days(), 0u);
    EXPECT_EQ(SelectModel(built.models, UsageVec{}, 40), 0u);
    // The untrained prior is log(ε), so it never passes a threshold.
    EXPECT_DOUBLE_EQ(built.models[0].Slot(40).Prior(0), kLogEps);
    for (int level = 0; level < kUsageLevels; ++level)
        EXPECT_FALSE(ShouldXAt(built, UsageVec{}, 40, level, 0.8)) << level;
}

TEST(UsageModelTest, DaysOfUseAndEmptyDaysTrainTheirOwnModels)
{
    const UsageModels onlyEmpty = Build({UsageVec{}, UsageVec{}});
    EXPECT_EQ(onlyEmpty.models[0].Days(), 0u);
    EXPECT_EQ(onlyEmpty.models[1].Days(), 2u);
    EXPECT_EQ(SelectModel(onlyEmpty.models, UsageVec{}, 10), 1u);

    const UsageModels mixed = Build({Day({{0, 6}}), UsageVec{}, Day({{0, 9}})});
    EXPECT_EQ(mixed.models[0].Days(), 2u);
    EXPECT_EQ(mixed.models[1].Days(), 1u);
    EXPECT_EQ(mixed.predicted[0], 5);
    EXPECT_EQ(SelectModel(mixed.models, Day({{0, 6}}), 1), 0u);
    EXPECT_EQ(SelectModel(mixed.models, UsageVec{}, 1), 1u);
}

TEST(UsageModelTest, GoldenLogOddsOfASmallHistory)
{
    // Two days busy in slot 0; slot 1 light on one, idle on the other.
    const UsageModels built = Build({Day({{0, 6}, {1, 1}}), Day({{0, 6}})});
    const SlotModel& slot1 = built.models[0].Slot(1);
    EXPECT_EQ(slot1.LevelCount(0), 1u);
    EXPECT_EQ(slot1.LevelCount(1), 1u);
    EXPECT_EQ(slot1.Count(0, 1, 2), 1u);
    EXPECT_NEAR(slot1.Prior(0), -0.6931271805, 1e-9);
    EXPECT_DOUBLE_EQ(slot1.Prior(2), kLogEps);
    EXPECT_DOUBLE_EQ(slot1.Cond(0, 0, 2), kLogEps);

    const auto odds = SlotLevelLogOdds(built.models[0], Day({{0, 6}}), 1);
    EXPECT_NEAR(odds[0], -1.9999402134374122e-10, 1e-15);
    EXPECT_NEAR(odds[1], -1.9999402134374122e-10, 1e-15);
    EXPECT_NEAR(odds[2], -23.02588098021395, 1e-9);
}

TEST(UsageModelTest, FarApartLevelsGiveLargeFiniteLogOdds)
{
    // Slot 95 is idle after three fully busy days and busy after one day whose last
    // 30 slots before it were light: busy scores about 758 above light, past where
    // e^(difference) overflows.
    const UsageVec busy = Span(UsageVec{}, 0, 95, 6);
    const UsageVec lightEnd = Span(Span(Span(UsageVec{}, 0, 65, 6), 65, 95, 1), 95, 96, 6);
    const UsageModels built = Build({busy, busy, busy, lightEnd});
    const auto odds = SlotLevelLogOdds(built.models[0], busy, 95);
    for (double o : odds) EXPECT_TRUE(std::isfinite(o));
    EXPECT_NEAR(odds[0], 346.48665032817627, 1e-6);
    EXPECT_NEAR(odds[1], -1104.9541283183244, 1e-6);
    EXPECT_NEAR(odds[2], -346.48665032817627, 1e-6);
}

TEST(UsageModelTest, OneClusterTakesEveryDayInOnePass)
{
    const std::vector<UsageVec> days = {Day({{1, 2}}), Day({{50, 15}}), Day({{95, 1}})};
    EXPECT_EQ(UsageDistance(days[1], days[1]), 0.0);
    EXPECT_DOUBLE_EQ(UsageDistance(days[0], days[2]), std::sqrt(5.0));
    FixedRandom random;
    const auto clusters = ClusterDays(days, 1, random);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].members, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(clusters[0].previous, clusters[0].members);
    EXPECT_EQ(clusters[0].centroid, Day({{1, 0}, {50, 5}}));
}

TEST(UsageModelTest, ShouldXFollowsTheHistoryAndTheThreshold)
{
    // Busy at 02:30 (slot 10) on every day, idle otherwise.
    const std::vector<UsageVec> history(5, Day({{10, 12}}));
    const UsageModels built = Build(history);
    EXPECT_TRUE(ShouldXAt(built, UsageVec{}, 10, 2, 0.8));
    EXPECT_FALSE(ShouldXAt(built, UsageVec{}, 10, 0, 0.8));
    EXPECT_TRUE(ShouldXAt(built, Day({{10, 12}}), 40, 0, 0.8));
    EXPECT_FALSE(ShouldXAt(built, UsageVec{}, 40, 1, 0.8));

    // Busy at 02:30 on four days of five: a frequency just over 0.8, and odds far
    // over 80 given a quiet 01:15 (the fifth day was busy then).
    std::vector<UsageVec> mostly(4, Day({{10, 12}}));
    mostly.push_back(Day({{5, 12}}));
    const UsageModels fourOfFive = Build(mostly);
    EXPECT_TRUE(ShouldXAt(fourOfFive, UsageVec{}, 10, 2, 0.8));
    EXPECT_FALSE(ShouldXAt(fourOfFive, UsageVec{}, 10, 2, 0.85));
}

TEST(UsageModelTest, NextBusySlotFromTheFirstAMiddleAndTheLastSlot)
{
    // Busy at 10:00 (slot 40) on every day.
    const UsageModels built = Build(std::vector<UsageVec>(3, Day({{40, 10}})));
    struct Case {
        int present;
        int ahead;
    } cases[] = {{0, 40}, {20, 20}, {39, 97}, {94, 42}, {95, 41}};
    for (const Case& c : cases) {
        const auto ahead = PredictBusySlotsAhead(built, UsageVec{}, c.present);
        ASSERT_TRUE(ahead.has_value()) << c.present;
        EXPECT_EQ(*ahead, c.ahead) << c.present;
    }
    // Two slots ahead is the earliest answer: from 09:45 (slot 39, above) the
    // 10:00 slot is the next one and is passed over for tomorrow's; from 09:30 it
    // is two slots away.
    EXPECT_EQ(PredictBusySlotsAhead(built, UsageVec{}, 38), std::optional<int>(2));
    EXPECT_FALSE(PredictBusySlotsAhead(Build({}), UsageVec{}, 0).has_value());
}
