// The usage model's costs. ComputeModel reads "usage.txt" and rebuilds the mean
// day and both models; it runs under the usage policy's lock at start-up and after
// every finished day, so at the capped history (730 days) it should stay well
// under 100 ms. ShouldX and PredictOnTime run once a minute on the scheduler's
// thread; AddActivity is one counted minute with its rewrite of "partial.txt", on
// the monitor's thread.
//
// Arguments: the number of days in the history. Counter: days.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/usage/UsagePolicy.h"
#include "platform/base/Clock.h"

namespace {

class CountingRandom final : public plat::IRandom {
public:
    std::uint32_t Next() override { return m_next = m_next * 1103515245u + 12345u; }

private:
    std::uint32_t m_next = 1;
};

class NoMonitor final : public IUserActivityMonitor {
public:
    std::uint32_t AddListener(std::shared_ptr<IUserActivityListener>) override { return 1; }
    void RemoveListener(std::uint32_t) override {}
};

// A state root with a history of `days` working days (busy 08:00-17:00 with a
// lunch break, quiet weekends), and a policy over it.
class Setting {
public:
    explicit Setting(int days)
    {
        m_service.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS);
        SetRegistryDWORD(m_service, u"EnableAdaptiveProfiles", 1);
        m_properties.Load(u"KestrovaQX");
        ClientConfigMgrCollaborators c;
        c.properties = &m_properties;
        c.reloadLogSettings = [] {};
        c.loginUser = [] { return std::u16string(); };
        m_config = std::make_unique<CClientConfigMgr>(c);

        std::string text;
        for (int d = 0; d < days; ++d) {
            UsageVec day;
            if (d % 7 < 5) {
                for (int slot = 32; slot < 68; ++slot)
                    day[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(slot >= 48 && slot < 52 ? 2 : 10 + (d + slot) % 6);
            } else if (d % 7 == 5) {
                day[40] = 3;
            }
            text += ToText(day);
        }
        std::ofstream(ToUtf8(m_properties.GetDataDir()) + "/usage.txt", std::ios::binary) << text;

        UsagePolicyCollaborators pc;
        pc.config = m_config.get();
        pc.monitor = &m_monitor;
        pc.clock = &m_clock;
        pc.random = &m_random;
        pc.dataDir = m_properties.GetDataDir();
        pc.startChanger = [] {};
        m_policy = std::make_unique<UsagePolicy>(pc);
        m_policy->Startup();
    }

    UsagePolicy& Policy() { return *m_policy; }
    plat::ManualClock& Clock() { return m_clock; }

private:
    testsupport::ScopedStateRoot m_root;
    plat::RegKey m_service;
    CPropertyService m_properties;
    std::unique_ptr<CClientConfigMgr> m_config;
    plat::ManualClock m_clock{plat::FileTimeFromUnixSeconds(1767258000)}; // 2026-01-01 09:00 UTC
    CountingRandom m_random;
    NoMonitor m_monitor;
    std::unique_ptr<UsagePolicy> m_policy;
};

void BM_ComputeModel(benchmark::State& state)
{
    Setting setting(static_cast<int>(state.range(0)));
    for (auto _ : state) setting.Policy().ComputeModel();
    state.counters["days"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ComputeModel)->Arg(30)->Arg(365)->Arg(static_cast<int>(UsagePolicy::kMaxHistoryDays))
    ->Unit(benchmark::kMillisecond);

void BM_ShouldX(benchmark::State& state)
{
    Setting setting(static_cast<int>(state.range(0)));
    setting.Clock().AdvanceSeconds(1);
    for (auto _ : state) benchmark::DoNotOptimize(setting.Policy().ShouldX(0));
}
BENCHMARK(BM_ShouldX)->Arg(static_cast<int>(UsagePolicy::kMaxHistoryDays))->Unit(benchmark::kMicrosecond);

void BM_PredictOnTime(benchmark::State& state)
{
    Setting setting(static_cast<int>(state.range(0)));
    SYSTEMTIME when;
    for (auto _ : state) benchmark::DoNotOptimize(setting.Policy().PredictOnTime(when));
}
BENCHMARK(BM_PredictOnTime)->Arg(static_cast<int>(UsagePolicy::kMaxHistoryDays))->Unit(benchmark::kMicrosecond);

// One counted minute: each iteration is a new minute of the same day.
void BM_AddActivity(benchmark::State& state)
{
    Setting setting(1);
    const FILETIME midnight = plat::FileTimeFromUnixSeconds(1767225600); // 2026-01-01 00:00 UTC
    std::int64_t minute = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setting.Clock().SetNow(midnight + static_cast<FILETIME>(minute++ % 1380) * 60 * plat::kTicksPerSecond);
        state.ResumeTiming();
        setting.Policy().AddActivity();
    }
}
BENCHMARK(BM_AddActivity)->Unit(benchmark::kMicrosecond);

} // namespace
