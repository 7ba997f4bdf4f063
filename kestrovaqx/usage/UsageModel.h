#pragma once
// The usage model: from the history of finished days, a mean day and two
// probabilistic models of a day's use (one trained with the days of use, one with
// the empty days), and the two questions asked of them: will the PC be in a given
// level of use in this quarter hour, and when will it next be busy.
//
// A slot's level is 0 (idle, value 0), 1 (light use, 1 to 5) or 2 (busy, 6 or
// more). Slot i's model counts, over the training days, how often slot i had each
// level and, for every earlier slot j, each pair of levels of slots i and j; from
// these come a prior per level and the conditional probability of j's level given
// i's. Everything is in natural logarithms, in double precision.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrovaqx/usage/UsageVec.h"
#include "platform/base/Clock.h"

inline constexpr int kUsageLevels = 3;
// The single-precision 0.00001 widened to double: the floor of every probability.
inline constexpr double kUsageEpsilon = static_cast<double>(0.00001f);

int UsageLevel(std::uint16_t value) noexcept;
using UsageLevels = std::array<std::uint8_t, kUsageSlots>;
UsageLevels ToLevels(const UsageVec& vec) noexcept;

class SlotModel {
public:
    // The model of slot `index`, which has `index` predecessors.
    explicit SlotModel(int index);

    void Train(const UsageLevels& day);
    // log(frequency of the level + ε); log(ε) while untrained.
    double Prior(int level) const;
    // log(count(j has `l` while this slot has `c`) / count(this slot has `c`) + ε);
    // log(ε) for a pair never seen.
    double Cond(int j, int l, int c) const;

    std::uint32_t Days() const noexcept { return m_days; }
    std::uint32_t LevelCount(int c) const { return m_levelCounts.at(static_cast<std::size_t>(c)); }
    std::uint32_t Count(int j, int c, int l) const;

private:
    int m_index;
    // [j][c * 3 + l]
    std::vector<std::array<std::uint32_t, kUsageLevels * kUsageLevels>> m_counts;
    std::array<std::uint32_t, kUsageLevels> m_levelCounts{};
    std::uint32_t m_days = 0;
};

class UsageModel {
public:
    UsageModel();
    // Adds the days to the counts.
    void Train(const std::vector<UsageVec>& days);
    const SlotModel& Slot(int i) const { return m_slots.at(static_cast<std::size_t>(i)); }
    std::uint32_t Days() const noexcept { return m_days; }
    // The sum of the priors of the first n slots' levels.
    double Score(const UsageLevels& levels, int n) const;

private:
    std::vector<SlotModel> m_slots;
    std::uint32_t m_days = 0;
};

// A value of 0..32767 from the random source.
std::uint32_t Rand15(plat::IRandom& random);

// The mean of the days, per slot, remainder dropped; with no days each slot is a
// random draw divided by 32767 in single precision, truncated (0, rarely 1).
UsageVec MeanUsage(const std::vector<UsageVec>& days, plat::IRandom& random);
double UsageDistance(const UsageVec& a, const UsageVec& b) noexcept;

// The index of the model (among those trained with at least one day) whose score
// for the first n slots of the vector is largest, the earlier on a tie; 0 when
// none qualifies.
std::size_t SelectModel(const std::vector<UsageModel>& models, const UsageVec& vec, int n);
// For each level c, the log-odds that slot n has level c given the levels of the
// slots before it.
std::array<double, kUsageLevels> SlotLevelLogOdds(const UsageModel& model, const UsageVec& vec, int n);

struct UsageCluster {
    UsageVec centroid;
    // Indexes into the clustered days.
    std::vector<std::size_t> members;
    std::vector<std::size_t> previous;
};
// k-means over the days with Euclidean distance, from a random start.
std::vector<UsageCluster> ClusterDays(const std::vector<UsageVec>& days, int k, plat::IRandom& random);

// What ComputeModel builds from the history.
struct UsageModels {
    UsageVec predicted;
    // 0: the days of use, 1: the empty days.
    std::vector<UsageModel> models;
};
UsageModels BuildUsageModels(const std::vector<UsageVec>& history, plat::IRandom& random);

// Whether the PC is predicted to be in the level in the slot, given today's
// vector so far and the threshold.
bool ShouldXAt(const UsageModels& models, const UsageVec& current, int slot, int level, double threshold);
// How many slots after the present one the PC is next predicted busy (2 to 191),
// or none (always none while no model is trained).
std::optional<int> PredictBusySlotsAhead(const UsageModels& models, const UsageVec& current, int presentSlot);
