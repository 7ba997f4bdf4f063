// The cost of one sample of the system activity measurer on this machine: one
// collection of the processor, disk and network counters from /proc and three
// copies into the rings. It runs once a second in the service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kestrovaqx/monitoring/SystemMeasurerPDH.h"

namespace {

// A state root of its own, so the registry switches are the seeded defaults.
class TempStateRoot {
public:
    TempStateRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
        ::setenv("KESTROVA_ROOT", m_path.c_str(), 1);
    }
    ~TempStateRoot()
    {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }

private:
    std::string m_path;
};

void BM_TakeSample(benchmark::State& state)
{
    TempStateRoot root;
    CSystemMeasurerPDH measurer;
    measurer.Init(60);
    for (auto _ : state) measurer.TakeSample();
}
BENCHMARK(BM_TakeSample)->Unit(benchmark::kMicrosecond);

} // namespace
