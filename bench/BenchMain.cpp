// The main of every benchmark program: the process's one-time set-up, then the
// benchmarks the command line selects.
#include <benchmark/benchmark.h>

#include "common/LogLevels.h"

int main(int argc, char** argv)
{
    qxlog::CreateLogLevels();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
