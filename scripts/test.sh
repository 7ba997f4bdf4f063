#!/usr/bin/env bash
# Builds the client three times (plain debug, with address and undefined-behaviour
# sanitizers, and with the thread sanitizer) and runs every test of each build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# ThreadSanitizer needs the address-space layout that kernels with high mmap
# randomisation no longer give; setarch -R turns randomisation off for the build
# (its test discovery runs the test programs) and the tests. Any report fails.
tsan=(setarch "$(uname -m)" -R)
cmake --preset tsan >/dev/null
"${tsan[@]}" cmake --build --preset tsan -j "$jobs"
"${tsan[@]}" ctest --preset tsan -j "$jobs"
# The fuzz targets' corpora are replayed in the asan build only (where a bad input
# shows); the benchmarks are built in the plain build only and get a smoke run
# there: a few iterations each, no figures kept.
for b in build/default/bench/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.01 >/dev/null
done
echo "All tests passed."
