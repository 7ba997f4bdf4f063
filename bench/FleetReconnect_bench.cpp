// A fleet of clients driven by the connection thread's own delay code
// (CReconnectBackoff, CServerRotation), each with its own generator, after the
// server drops them all at once. Counts the attempts the server sees per second
// and reports the busiest second against the fleet and against the mean of the
// seconds the attempts spread over (first attempt to last):
//   Restart     the server is back at once and accepts every attempt;
//   Rejections  the server turns every attempt away with 2 minutes, five times
//               for each client, then accepts. "returns_" counters leave out the
//               first wave (which is the restart's) and measure the attempts that
//               follow a rejection.
// Simulated time only: each run takes milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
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

// Every attempt's time in milliseconds after the drop.
std::vector<std::uint64_t> Simulate(int rejections, std::uint32_t seed)
{
    std::vector<std::uint64_t> attempts;
    attempts.reserve(static_cast<std::size_t>(kFleet) * static_cast<std::size_t>(rejections + 1));
    for (int client = 0; client < kFleet; ++client) {
        ClientRandom random(seed * 7919u + static_cast<std::uint32_t>(client));
        CReconnectBackoff backoff(CReconnectBackoff::DrawBaseDelay(random), kMaxReconnectSeconds);
        CServerRotation rotation;
        rotation.Update({ServerEntry{u"server", 4000}});
        // The lost connection: the thread waits its back-off delay first.
        std::uint64_t now = backoff.NextDelay();
        for (int rejected = 0;; ++rejected) {
            benchmark::DoNotOptimize(rotation.Next());
            attempts.push_back(now);
            if (rejected == rejections) break;
            now += backoff.RejectionDelay(kRejectMinutes, random);
        }
    }
    return attempts;
}

void Report(benchmark::State& state, const char* prefix, const Spread& spread)
{
    const std::string p(prefix);
    state.counters[p + "busiest"] = static_cast<double>(spread.busiest);
    state.counters[p + "busiest_pct_fleet"] = 100.0 * static_cast<double>(spread.busiest) / kFleet;
    state.counters[p + "window_mean"] = spread.mean;
    state.counters[p + "busiest_over_mean"] = spread.mean > 0 ? static_cast<double>(spread.busiest) / spread.mean : 0;
}

void FleetRestart(benchmark::State& state)
{
    std::vector<std::uint64_t> attempts;
    std::uint32_t seed = 0;
    for (auto _ : state) attempts = Simulate(0, ++seed);
    Report(state, "", Measure(attempts, 0));
}
BENCHMARK(FleetRestart)->Unit(benchmark::kMillisecond)->Iterations(3);

void FleetRepeatedRejections(benchmark::State& state)
{
    std::vector<std::uint64_t> attempts;
    std::uint32_t seed = 0;
    for (auto _ : state) attempts = Simulate(kRejections, ++seed);
    Report(state, "", Measure(attempts, 0));
    // The first return comes the server's minutes after the earliest attempt.
    Report(state, "returns_", Measure(attempts, static_cast<std::uint64_t>(kRejectMinutes) * 60000u));
}
BENCHMARK(FleetRepeatedRejections)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
