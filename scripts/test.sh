#!/usr/bin/env bash
# Builds the client three times (plain debug, with address and undefined-behaviour
# sanitizers, and with the thread sanitizer) and runs every test of each build.
#
# The end-to-end tests spend most of their time asleep, following the programs'
# clocks (on a test root's short minute), so while one build's tests run the next build is compiled beside them at the
# lowest priority (its output goes to build/<preset>-build.log and is shown if it
# fails). The tests keep the processor whenever they want it. Runs of two clones may
# overlap: each test has a state root of its own, and a program's process table
# leaves out the processes whose environment names another root (platform/identity),
# so neither run's service or scripts find the other's simapp. Within one run the
# tests that start simapp still take turns (the "simapp" lock, cmake/Kestrova.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
# More tests at once than cores: most of them wait on a process or a clock.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
# ThreadSanitizer needs the address-space layout that kernels with high mmap
# randomisation no longer give; setarch -R turns randomisation off for the build
# (its test discovery runs the test programs) and the tests. Any report fails.
tsan=(setarch "$(uname -m)" -R)

# for_preset <preset> <command...>: the tsan build's commands run under setarch -R.
for_preset() {
  if [ "$1" = tsan ]; then "${tsan[@]}" "${@:2}"; else "${@:2}"; fi
}

build() {
  cmake --preset "$1" >/dev/null
  for_preset "$1" cmake --build --preset "$1" -j "$jobs"
}

run_tests() {
  for_preset "$1" ctest --preset "$1" -j "$test_jobs"
}

# run_tests_beside_build <tested preset> <preset to build>
run_tests_beside_build() {
  local log=build/$2-build.log
  mkdir -p build
  echo "Building $2 beside the $1 tests (output: $log)"
  ( renice -n 19 -p "$BASHPID" >/dev/null; build "$2" ) >"$log" 2>&1 &
  local builder=$! tests_rc=0 build_rc=0
  run_tests "$1" || tests_rc=$?
  wait "$builder" || build_rc=$?
  if [ "$build_rc" -ne 0 ]; then
    tail -n 60 "$log"
    echo "The $2 build failed (the whole output is in $log)."
  fi
  [ "$tests_rc" -eq 0 ] && [ "$build_rc" -eq 0 ]
}

build default
run_tests_beside_build default asan
run_tests_beside_build asan tsan
run_tests tsan
# The fuzz targets' corpora are replayed in the asan build only (where a bad input
# shows); the benchmarks are built in the plain build only and get a smoke run
# there: a few iterations each, no figures kept.
for b in build/default/bench/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.01 >/dev/null
done
echo "All tests passed."
