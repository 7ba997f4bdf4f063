#include "kestrovaqx/usage/UsageModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const double kLogEpsilon = std::log(kUsageEpsilon);

// log(e^a + e^b), anchored on the larger term so that neither exponential can
// overflow however far apart the two are.
double LogSumExp(double a, double b) noexcept
{
    const double hi = std::max(a, b);
    const double lo = std::min(a, b);
    if (hi == -std::numeric_limits<double>::infinity()) return hi;
    return hi + std::log1p(std::exp(lo - hi));
}

} // namespace

int UsageLevel(std::uint16_t value) noexcept { return value == 0 ? 0 : value <= 5 ? 1 : 2; }

UsageLevels ToLevels(const UsageVec& vec) noexcept
{
    UsageLevels levels{};
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>(UsageLevel(vec.slots[i]));
    return levels;
}

SlotModel::SlotModel(int index) : m_index(index), m_counts(static_cast<std::size_t>(index)) {}

void SlotModel::Train(const UsageLevels& day)
{
    const std::size_t c = day[static_cast<std::size_t>(m_index)];
    for (std::size_t j = 0; j < m_counts.size(); ++j) ++m_counts[j][c * kUsageLevels + day[j]];
    ++m_levelCounts[c];
    ++m_days;
}

double SlotModel::Prior(int level) const
{
    if (m_days == 0) return kLogEpsilon;
    return std::log(static_cast<double>(LevelCount(level)) / static_cast<double>(m_days) + kUsageEpsilon);
}

std::uint32_t SlotModel::Count(int j, int c, int l) const
{
    return m_counts.at(static_cast<std::size_t>(j)).at(static_cast<std::size_t>(c * kUsageLevels + l));
}

double SlotModel::Cond(int j, int l, int c) const
{
    const std::uint32_t count = Count(j, c, l);
    if (count == 0) return kLogEpsilon;
    return std::log(static_cast<double>(count) / static_cast<double>(LevelCount(c)) + kUsageEpsilon);
}

UsageModel::UsageModel()
{
    m_slots.reserve(kUsageSlots);
    for (int i = 0; i < kUsageSlots; ++i) m_slots.emplace_back(i);
}

void UsageModel::Train(const std::vector<UsageVec>& days)
{
    m_days = static_cast<std::uint32_t>(days.size());
    for (const UsageVec& day : days) {
        const UsageLevels levels = ToLevels(day);
        for (SlotModel& slot : m_slots) slot.Train(levels);
    }
}

double UsageModel::Score(const UsageLevels& levels, int n) const
{
    double score = 0.0;
    for (int i = 0; i < n && i < kUsageSlots; ++i) score += Slot(i).Prior(levels[static_cast<std::size_t>(i)]);
    return score;
}

std::uint32_t Rand15(plat::IRandom& random) { return random.Next() % 32768u; }

UsageVec MeanUsage(const std::vector<UsageVec>& days, plat::IRandom& random)
{
    UsageVec mean;
    if (days.empty()) {
        for (auto& slot : mean.slots)
            slot = static_cast<std::uint16_t>(static_cast<float>(Rand15(random)) / 32767.0f);
        return mean;
    }
    for (std::size_t i = 0; i < mean.slots.size(); ++i) {
        std::uint64_t sum = 0;
        for (const UsageVec& day : days) sum += day.slots[i];
        mean.slots[i] = static_cast<std::uint16_t>(sum / days.size());
    }
    return mean;
}

double UsageDistance(const UsageVec& a, const UsageVec& b) noexcept
{
    double sum = 0.0;
    for (std::size_t i = 0; i < a.slots.size(); ++i) {
        const double d = static_cast<double>(a.slots[i]) - static_cast<double>(b.slots[i]);
        sum += d * d;
    }
    return std::sqrt(sum);
}

std::size_t SelectModel(const std::vector<UsageModel>& models, const UsageVec& vec, int n)
{
    const UsageLevels levels = ToLevels(vec);
    std::size_t best = 0;
    bool found = false;
    double bestScore = 0.0;
    for (std::size_t m = 0; m < models.size(); ++m) {
        if (models[m].Days() == 0) continue;
        const double score = models[m].Score(levels, n);
        if (!found || score > bestScore) {
            best = m;
            bestScore = score;
            found = true;
        }
    }
    return best;
}

std::array<double, kUsageLevels> SlotLevelLogOdds(const UsageModel& model, const UsageVec& vec, int n)
{
    const UsageLevels levels = ToLevels(vec);
    const SlotModel& slot = model.Slot(n);
    std::array<double, kUsageLevels> l{};
    for (int c = 0; c < kUsageLevels; ++c) {
        double sum = slot.Prior(c);
        for (int i = 0; i < n; ++i) sum += slot.Cond(i, levels[static_cast<std::size_t>(i)], c);
        l[static_cast<std::size_t>(c)] = sum;
    }
    return {l[0] - LogSumExp(l[2], l[1]), l[1] - LogSumExp(l[2], l[0]), l[2] - LogSumExp(l[1], l[0])};
}

std::vector<UsageCluster> ClusterDays(const std::vector<UsageVec>& days, int k, plat::IRandom& random)
{
    UsageCluster seed;
    seed.centroid = MeanUsage({}, random);
    std::vector<UsageCluster> clusters(static_cast<std::size_t>(std::max(k, 1)), seed);

    for (std::size_t d = 0; d < days.size(); ++d) {
        std::size_t index = 0;
        for (int i = 0; i + 1 < k; ++i) {
            const double r = static_cast<double>(Rand15(random)) / 32767.0;
            if (1.0 / (i + 1) >= r) index = static_cast<std::size_t>(i);
        }
        clusters[index].members.push_back(d);
    }

    for (;;) {
        for (UsageCluster& cluster : clusters) {
            std::vector<UsageVec> members;
            members.reserve(cluster.members.size());
            for (std::size_t d : cluster.members) members.push_back(days[d]);
            cluster.centroid = MeanUsage(members, random);
            cluster.previous = std::move(cluster.members);
            cluster.members.clear();
        }
        for (std::size_t d = 0; d < days.size(); ++d) {
            std::size_t best = 0;
            double bestDistance = UsageDistance(days[d], clusters[0].centroid);
            for (std::size_t c = 1; c < clusters.size(); ++c) {
                const double distance = UsageDistance(days[d], clusters[c].centroid);
                if (distance < bestDistance) {
                    best = c;
                    bestDistance = distance;
                }
            }
            clusters[best].members.push_back(d);
        }
        bool changed = false;
        for (UsageCluster& cluster : clusters) {
            std::vector<std::size_t> now = cluster.members;
            std::vector<std::size_t> before = cluster.previous;
            std::sort(now.begin(), now.end());
            std::sort(before.begin(), before.end());
            if (now != before) changed = true;
        }
        if (!changed) return clusters;
    }
}

UsageModels BuildUsageModels(const std::vector<UsageVec>& history, plat::IRandom& random)
{
    UsageModels built;
    built.predicted = MeanUsage(history, random);
    std::vector<UsageVec> active;
    std::vector<UsageVec> empty;
    for (const UsageVec& day : history) {
        const bool used = std::any_of(day.slots.begin(), day.slots.end(), [](std::uint16_t v) { return v != 0; });
        (used ? active : empty).push_back(day);
    }
    const std::vector<UsageCluster> clusters = ClusterDays(active, 1, random);
    std::vector<UsageVec> members;
    members.reserve(clusters[0].members.size());
    for (std::size_t d : clusters[0].members) members.push_back(active[d]);
    built.models.resize(2);
    built.models[0].Train(members);
    built.models[1].Train(empty);
    return built;
}

bool ShouldXAt(const UsageModels& models, const UsageVec& current, int slot, int level, double threshold)
{
    if (models.models.empty()) return false;
    const UsageModel& model = models.models[SelectModel(models.models, current, slot)];
    const std::array<double, kUsageLevels> odds = SlotLevelLogOdds(model, current, slot);
    return std::log(threshold) < model.Slot(slot).Prior(level) &&
           std::log(100.0 * threshold) < odds[static_cast<std::size_t>(level)];
}

std::optional<int> PredictBusySlotsAhead(const UsageModels& models, const UsageVec& current, int presentSlot)
{
    // Untrained models give every level the same odds, which sit on the busy
    // bound (log 0.5) and tip over it by rounding alone: no history, no answer.
    if (std::none_of(models.models.begin(), models.models.end(), [](const UsageModel& m) { return m.Days() != 0; }))
        return std::nullopt;
    const int e = presentSlot;
    UsageVec work = current;
    work.slots[static_cast<std::size_t>(e)] = 0;
    if (e + 1 < kUsageSlots) work.slots[static_cast<std::size_t>(e + 1)] = 0;
    for (int i = e + 2; i < kUsageSlots; ++i)
        work.slots[static_cast<std::size_t>(i)] = models.predicted.slots[static_cast<std::size_t>(i)];

    const double half = std::log(0.5);
    bool nextDay = false;
    for (int i = e + 2; i < e + 2 * kUsageSlots; ++i) {
        const int a = i % kUsageSlots;
        // The first slot of tomorrow reached, even when the search starts past its
        // first slot (the present slot is the last or last but one of today).
        if (i >= kUsageSlots && !nextDay) {
            work = models.predicted;
            nextDay = true;
        }
        const UsageModel& model = models.models[SelectModel(models.models, work, a)];
        const std::array<double, kUsageLevels> odds = SlotLevelLogOdds(model, work, a);
        if (odds[2] > half || (a == 1 && model.Slot(1).Prior(2) > half)) return i - e;
    }
    return std::nullopt;
}
