// A fleet of clients driven by the connection thread's own delay code
// (CReconnectBackoff, CServerRotation), each with its own generator, after the
// server drops them all at once. Counts the attempts the server sees per second
// and reports the busiest second against the fleet and against the mean of the
// seconds the attempts spread over (first attempt to last):
//   Restart     the server is back at once and accepts every attempt;
//   Rejections  the server turns every attempt away with 2 minutes, five times
//               for each client, then accepts. Each rejection cycle (every
//               client's n-th attempt) is measured over the seconds its own
//               attempts spread over: "cycleN_" counters for the first return
//               and the last, "worst_" for the cycle whose busiest second is the
//               largest multiple of its mean, and "all_" over the whole run.
// Simulated time only: each run takes milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrovaqx/communication/ReconnectBackoff.h"
#include "kestrovaqx/communication/ServerList.h"

namespace {

constexpr int kFleet = 10000;
constexpr std::uint32_t kMaxReconnectSeconds = 625;
constexpr std::int32_t kRejectMinutes = 2;
constexpr int kRejections = 5;

class ClientRandom final : public plat::IRandom {
public:
    explicit ClientRandom(std::uint32_t seed) : m_engine(seed) {}
    std::uint32_t Next() override { return static_cast<std::uint32_t>(m_engine()); }

private:
    std::mt19937 m_engine;
};

struct Spread {
    std::uint64_t attempts = 0;
    std::uint64_t busiest = 0;
    double mean = 0;
};

// Attempts per whole second from `from` on.
Spread Measure(const std::vector<std::uint64_t>& attemptMs, std::uint64_t fromMs)
{
    std::map<std::uint64_t, std::uint64_t> perSecond;
    for (const std::uint64_t t : attemptMs)
        if (t >= fromMs) ++perSecond[t / 1000];
    Spread spread;
    if (perSecond.empty()) return spread;
    for (const auto& [second, count] : perSecond) {
        spread.attempts += count;
        spread.busiest = std::max(spread.busiest, count);
    }
    const std::uint64_t seconds = perSecond.rbegin()->first - perSecond.begin()->first + 1;
    spread.mean = static_cast<double>(spread.attempts) / static_cast<double>(seconds);
    return spread;
}

// Every attempt's time in milliseconds after the drop, by cycle: [n] holds
// every client's n-th attempt.
std::vector<std::vector<std::uint64_t>> Simulate(int rejections, std::uint32_t seed)
{
    std::vector<std::vector<std::uint64_t>> cycles(static_cast<std::size_t>(rejections) + 1);
    for (auto& cycle : cycles) cycle.reserve(kFleet);
    for (int client = 0; client < kFleet; ++client) {
        ClientRandom random(seed * 7919u + static_cast<std::uint32_t>(client));
        CReconnectBackoff backoff(CReconnectBackoff::DrawBaseDelay(random), kMaxReconnectSeconds);
        CServerRotation rotation;
        rotation.Update({ServerEntry{u"server", 4000}});
        // The lost connection: the thread waits its back-off delay first.
        std::uint64_t now = backoff.NextDelay();
        for (int rejected = 0;; ++rejected) {
            benchmark::DoNotOptimize(rotation.Next());
            cycles[static_cast<std::size_t>(rejected)].push_back(now);
            if (rejected == rejections) break;
            now += backoff.RejectionDelay(kRejectMinutes, random);
        }
    }
    return cycles;
}

std::vector<std::uint64_t> AllOf(const std::vector<std::vector<std::uint64_t>>& cycles)
{
    std::vector<std::uint64_t> all;
    for (const auto& cycle : cycles) all.insert(all.end(), cycle.begin(), cycle.end());
    return all;
}

void Report(benchmark::State& state, const std::string& prefix, const Spread& spread)
{
    state.counters[prefix + "busiest"] = static_cast<double>(spread.busiest);
    state.counters[prefix + "busiest_pct_fleet"] = 100.0 * static_cast<double>(spread.busiest) / kFleet;
    state.counters[prefix + "window_mean"] = spread.mean;
    state.counters[prefix + "busiest_over_mean"] =
        spread.mean > 0 ? static_cast<double>(spread.busiest) / spread.mean : 0;
}

double Ratio(const Spread& spread)
{
    return spread.mean > 0 ? static_cast<double>(spread.busiest) / spread.mean : 0;
}

void FleetRestart(benchmark::State& state)
{
    std::vector<std::vector<std::uint64_t>> cycles;
    std::uint32_t seed = 0;
    for (auto _ : state) cycles = Simulate(0, ++seed);
    Report(state, "", Measure(cycles[0], 0));
}
BENCHMARK(FleetRestart)->Unit(benchmark::kMillisecond)->Iterations(3);

void FleetRepeatedRejections(benchmark::State& state)
{
    std::vector<std::vector<std::uint64_t>> cycles;
    std::uint32_t seed = 0;
    for (auto _ : state) cycles = Simulate(kRejections, ++seed);
    Spread worst;
    std::size_t worstCycle = 0;
    for (std::size_t n = 1; n < cycles.size(); ++n) {
        const Spread spread = Measure(cycles[n], 0);
        if (n == 1 || n + 1 == cycles.size()) Report(state, "cycle" + std::to_string(n) + "_", spread);
        if (worstCycle == 0 || Ratio(spread) > Ratio(worst)) {
            worst = spread;
            worstCycle = n;
        }
    }
    Report(state, "worst_", worst);
    state.counters["worst_cycle"] = static_cast<double>(worstCycle);
    Report(state, "all_", Measure(AllOf(cycles), 0));
}
BENCHMARK(FleetRepeatedRejections)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
