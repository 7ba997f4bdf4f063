#!/usr/bin/env bash
# Measures what the idle service costs: starts it as scripts/run.sh does, in a
# fresh temporary state root (so the first-run set-up switches monitoring on),
# leaves it alone for the settle time, then counts the context switches of each
# of its threads and the processor time it uses over the measuring time (given as
# milliseconds a minute, whatever the measuring time). It does
# so twice, each in a state root of its own:
#   idle          no power action due: the first-run set-up's demo profile with
#                 its scheme's standby timeout and idle sleep timer switched off
#                 (written to the registry as scripts/setup-root.sh writes it);
#   standby demo  the state root exactly as scripts/run.sh sets it up, whose
#                 scheme sends the idle machine to standby every minute (each
#                 suspend and wake recorded in the event store and journaled).
#
#   bench/idle_wakeups.sh [--session] [settle seconds (120)] [measuring seconds (60)]
#
# With --session (as root) a user is logged on, as the demo does it: an Xvfb of
# its own, `kplat session logon nobody /display :N`; the service starts the
# session's agent at its next session refresh and the agent the notification-area
# program. The settle time starts once both run, and the processor time of the
# agent and of that program is given beside the service's. The demo's cycle with
# a session is two minutes (the idle minute, then the countdown's minute), so a
# measuring time of a few of them gives a steadier figure.
#
# A context switch, voluntary (the thread blocked) or not (it was preempted), is
# counted as one wake-up; preemptions grow with the machine's load, and a flush
# to disk blocks, so the state root's file system (under TMPDIR) weighs on the
# count too. Threads are grouped by name; a thread that starts during the window
# counts from zero, one that ends during it is left out.
set -euo pipefail
with_session=0
if [ "${1:-}" = --session ]; then
  with_session=1
  shift
fi
settle="${1:-120}"
window="${2:-60}"
case "$settle$window" in *[!0-9]*) echo "usage: $0 [--session] [settle seconds] [measuring seconds]" >&2; exit 2 ;; esac
if [ "$with_session" = 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "--session starts the agent as nobody: run it as root" >&2; exit 2; }
  command -v Xvfb >/dev/null || { echo "--session needs Xvfb" >&2; exit 2; }
fi
[ "$window" -gt 0 ] || { echo "the measuring time must be at least one second" >&2; exit 2; }
cd "$(dirname "$0")/.."

build="$PWD/build/default"
program="$build/kestrovaqx/kestrovaqx"
kplat="$build/platform/tool/kplat"
# Built here as run.sh builds, so the idle state root can be set up beforehand
# (run.sh's own build then has nothing to do).
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrovaqx kplat Jostlet QXExit kqxctl kestrovaqxcant >/dev/null

root=""
log=""
pid=""
xvfb=""
agent=""
tray=""
stop_service() {
  if [ -n "$root" ] && [ -n "$agent" ]; then
    KESTROVA_ROOT="$root" "$kplat" session logoff >/dev/null 2>&1 || true
  fi
  agent=""
  tray=""
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
  if [ -n "$xvfb" ]; then
    kill -TERM "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  xvfb=""
  if [ -n "$root" ]; then rm -rf "$root" "$log" "$root.display"; fi
  root=""
}
trap stop_service EXIT

. bench/idle_profile.sh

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
# utime + stime of a process in clock ticks (fields 14 and 15, counted after the
# name's ")"); nothing when there is no process.
cpu_ticks() { [ -n "$1" ] && sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }

# log_on: an Xvfb of the measurement's own, the demo's log-on on it, and a wait
# for the agent the service starts (at its next once-a-minute session refresh)
# and the notification-area program the agent starts; sets agent and tray.
log_on() {
  local display_file="$root.display" _
  : >"$display_file"
  Xvfb -displayfd 9 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 1 300); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
  KESTROVA_ROOT="$root" "$kplat" session logon nobody /display ":$(head -n1 "$display_file")" >/dev/null
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
    agent="$(pgrep -P "$pid" -x KestrovaSession | head -n1 || true)"
    [ -n "$agent" ] && tray="$(pgrep -P "$agent" -x KestrovaQXTBNI | head -n1 || true)"
    [ -n "$tray" ] && break
    sleep 1
  done
  [ -n "$tray" ] || { echo "the session's agent and notification-area program did not start" >&2; exit 1; }
}

# measure <label> <idle|demo>: the per-thread table, then one summary line.
measure() {
  local label="$1" kind="$2"
  root="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-idle.XXXXXX")"
  log="$root.out"
  if [ "$kind" = idle ]; then
    KESTROVA_ROOT="$root" scripts/setup-root.sh "$build" >"$log" 2>&1
    KESTROVA_ROOT="$root" "$kplat" reg add 'HKLM\Software\Quorlan\KestrovaQX\Profile' /v BrindleXML \
      /d "$(idle_profile)" /f >/dev/null
  fi
  KESTROVA_ROOT="$root" scripts/run.sh </dev/null >>"$log" 2>&1 &
  pid=$!
  # run.sh builds first, then replaces itself with the service.
  for _ in $(seq 1 1800); do
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; echo "the service did not start" >&2; exit 1; }
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && break
    sleep 1
  done
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] || { echo "the service did not start" >&2; exit 1; }

  local session_text=""
  if [ "$with_session" = 1 ]; then
    log_on
    session_text=" with nobody logged on (agent $agent, notification-area program $tray)"
  fi
  echo "$label: service $pid started$session_text; settling for $settle s, then measuring for $window s." >&2
  sleep "$settle"
  local before after cpu_before cpu_after agent_before agent_after tray_before tray_after
  before="$(snapshot)"
  cpu_before="$(cpu_ticks "$pid")"
  agent_before="$(cpu_ticks "$agent")"
  tray_before="$(cpu_ticks "$tray")"
  sleep "$window"
  after="$(snapshot)"
  cpu_after="$(cpu_ticks "$pid")"
  agent_after="$(cpu_ticks "$agent")"
  tray_after="$(cpu_ticks "$tray")"
  kill -0 "$pid" 2>/dev/null || { echo "the service ended during the measurement" >&2; exit 1; }
  local hz others=""
  hz="$(getconf CLK_TCK)"
  if [ "$with_session" = 1 ]; then
    [ -n "$agent_after" ] && [ -n "$tray_after" ] ||
      { echo "the agent or the notification-area program ended during the measurement" >&2; exit 1; }
    others="$(awk -v a="$((agent_after - agent_before))" -v t="$((tray_after - tray_before))" -v hz="$hz" \
      -v window="$window" 'BEGIN { printf "; agent %d, notification-area program %d ms a minute", \
      a * 60000 / hz / window, t * 60000 / hz / window }')"
  fi

  echo "$label:"
  { echo "$before" | sed 's/^/B /'; echo "$after" | sed 's/^/A /'; } | awk \
    -v window="$window" -v cpu="$((cpu_after - cpu_before))" -v hz="$hz" -v label="$label" -v others="$others" '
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
      printf "%s: %.2f wakeups per second over %d s (%.2f voluntary); CPU %d ms a minute%s\n", label,
             total / window, window, own / window, cpu * 60000 / hz / window, others > "/dev/stderr"
    }' 2>>"$summary"
  echo
  stop_service
}

summary="$(mktemp "${TMPDIR:-/tmp}/kestrova-idle-summary.XXXXXX")"
trap 'stop_service; rm -f "$summary"' EXIT
measure "idle, no power action due" idle
measure "standby demo (scripts/run.sh)" demo
cat "$summary"
