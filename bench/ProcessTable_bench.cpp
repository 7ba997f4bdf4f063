// The machine's process table as the protected-application search, the
// installer's stop of the client programs and QXExit's scans read it: the list
// of processes, then every listed process looked up, over this machine's real
// /proc. The figures depend on how many processes run and whose they are (as
// root every environment can be read); "listed" says how many were listed.
#include <benchmark/benchmark.h>

#include "common/testsupport/StateRoot.h"
#include "platform/identity/ProcessTable.h"

namespace {

void BM_ProcessIds(benchmark::State& state)
{
    testsupport::ScopedStateRoot root;
    const plat::sec::ProcProcessTable table;
    std::size_t listed = 0;
    for (auto _ : state) {
        const auto ids = table.ProcessIds();
        listed = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ProcessIds)->Unit(benchmark::kMicrosecond);

void BM_ProcessIdsAndFindEach(benchmark::State& state)
{
    testsupport::ScopedStateRoot root;
    const plat::sec::ProcProcessTable table;
    std::size_t listed = 0;
    for (auto _ : state) {
        const auto ids = table.ProcessIds();
        listed = ids.size();
        for (DWORD pid : ids) {
            auto record = table.Find(pid);
            benchmark::DoNotOptimize(record);
        }
    }
    state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ProcessIdsAndFindEach)->Unit(benchmark::kMicrosecond);

} // namespace
