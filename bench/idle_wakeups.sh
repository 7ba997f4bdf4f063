#!/usr/bin/env bash
# Measures what the idle service costs: starts it as scripts/run.sh does, in a
# fresh temporary state root (so the first-run set-up switches monitoring on),
# leaves it alone for the settle time, then counts the context switches of each
# of its threads and the processor time it uses over the measuring time.
#
#   bench/idle_wakeups.sh [settle seconds (120)] [measuring seconds (60)]
#
# A context switch, voluntary (the thread blocked) or not (it was preempted), is
# counted as one wake-up; preemptions grow with the machine's load, and a flush
# to disk blocks, so the state root's file system (under TMPDIR) weighs on the
# count too. Threads are grouped by name; a thread that starts during the window
# counts from zero, one that ends during it is left out.
set -euo pipefail
settle="${1:-120}"
window="${2:-60}"
case "$settle$window" in *[!0-9]*) echo "usage: $0 [settle seconds] [measuring seconds]" >&2; exit 2 ;; esac
[ "$window" -gt 0 ] || { echo "the measuring time must be at least one second" >&2; exit 2; }
cd "$(dirname "$0")/.."

root="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-idle.XXXXXX")"
log="$root.out"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$root" "$log"
}
trap cleanup EXIT

KESTROVA_ROOT="$root" scripts/run.sh </dev/null >"$log" 2>&1 &
pid=$!
# run.sh builds first, then replaces itself with the service.
program="$PWD/build/default/kestrovaqx/kestrovaqx"
for _ in $(seq 1 1800); do
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; echo "the service did not start" >&2; exit 1; }
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && break
  sleep 1
done
[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] || { echo "the service did not start" >&2; exit 1; }

echo "Service $pid started; settling for $settle s, then measuring for $window s." >&2
sleep "$settle"

# One line per thread: tid, voluntary, nonvoluntary, name.
snapshot() {
  local status tid name
  for status in /proc/"$pid"/task/*/status; do
    tid="${status%/status}"
    tid="${tid##*/}"
    name="$(cat "/proc/$pid/task/$tid/comm" 2>/dev/null)" || continue
    awk -v tid="$tid" -v name="$name" '
      /^voluntary_ctxt_switches:/ { v = $2 }
      /^nonvoluntary_ctxt_switches:/ { n = $2 }
      END { if (v != "") printf "%s %s %s %s\n", tid, v, n, name }' "$status" 2>/dev/null || true
  done
}
# utime + stime in clock ticks (fields 14 and 15, counted after the name's ")").
cpu_ticks() { sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }

before="$(snapshot)"
cpu_before="$(cpu_ticks)"
sleep "$window"
after="$(snapshot)"
cpu_after="$(cpu_ticks)"
kill -0 "$pid" 2>/dev/null || { echo "the service ended during the measurement" >&2; exit 1; }
hz="$(getconf CLK_TCK)"

{ echo "$before" | sed 's/^/B /'; echo "$after" | sed 's/^/A /'; } | awk \
  -v window="$window" -v cpu="$((cpu_after - cpu_before))" -v hz="$hz" '
  $1 == "B" { bv[$2] = $3; bn[$2] = $4; next }
  $1 == "A" {
    tid = $2; name = $5
    for (i = 6; i <= NF; ++i) name = name " " $i
    v = $3 - bv[tid]; n = $4 - bn[tid]
    vol[name] += v; inv[name] += n; threads[name]++
    total += v + n
    own += v
  }
  END {
    printf "%-18s %7s %10s %10s %10s\n", "thread", "threads", "voluntary", "preempted", "wakeups/s"
    sorted = "sort -t \"|\" -k1,1nr | cut -d \"|\" -f 2-"
    for (name in vol)
      printf "%d|%-18s %7d %10d %10d %10.2f\n", vol[name] + inv[name], name, threads[name], vol[name], inv[name],
             (vol[name] + inv[name]) / window | sorted
    close(sorted)
    printf "in all: %.2f wakeups per second over %d s (%.2f voluntary); CPU %d ms\n", total / window, window,
           own / window, cpu * 1000 / hz
  }'
