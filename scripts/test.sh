#!/usr/bin/env bash
# Builds the client twice (plain debug, and with address and undefined-behaviour
# sanitizers) and runs every test of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# The benchmarks only get a smoke run: a few iterations each, no figures kept.
for b in build/default/bench/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.01 >/dev/null
done
echo "All tests passed."
