#!/usr/bin/env bash
# Measures the service on a machine of many user sessions: for each count N it
# makes N systemd-logind sessions, each of its own user (kqxu001, kqxu002, ...,
# made with useradd and removed at the end), starts the built service on them
# (kestrova_logind_run: the records stand at /run/systemd in the service's own
# mount namespace) in a fresh state root set up as scripts/run.sh sets one up,
# and lets it launch each session's agent, which starts the notification-area
# program as the demo's profile asks. It then reports:
#   - the agents registered (the service's "Received a callback interface from
#     KestrovaSession.exe" lines, the distinct process ids and all lines), the
#     agents and notification-area programs running, those programs whose calls
#     to the service failed (their logs), and what the service refused ("Refused
#     a connection", "calls of users are running") or the programs' logs show of
#     0x80010108 (RPC_E_DISCONNECTED);
#   - the CPU of the service and of its state-change worker (thread
#     "StateChange") over the first two minutes after the start;
#   - over an idle minute once every session is up: the wake-ups a second of the
#     service's remoting loop thread ("remoting-loop"; voluntary and involuntary
#     context switches of /proc/<pid>/task/<tid>/status) and the service's CPU;
#   - the machine's load average and its busy processors meanwhile, since
#     preemptions (and so the wake-ups) and CPU grow with the machine's load.
#
#   bench/many_sessions.sh [options] [N ...]          (N: 1 10 50 200 500)
#     --build release|default   which preset's build to run (release; built here)
#     --profile demo|idle       demo: the state root exactly as scripts/run.sh
#                               sets it up, whose scheme sends the idle machine to
#                               standby every minute; idle (the default): the
#                               same profile with no power action due (no standby
#                               timeout, the idle sleep timer off), so the idle
#                               minute is idle
#     --settle S                seconds between every session being up and the
#                               idle minute (40: the notification-area programs'
#                               connections, idle, close after 30 s); the idle
#                               minute never starts before the two first minutes
#                               have ended
#     --window S                the idle measuring time (60)
#     --up-bound S              how long to wait for every agent and program (600)
#     --logs DIR                keeps each run's logs (the service's, the session
#                               programs') and its per-run details in DIR/<N>/
#
# Root only (users, a mount namespace). Everything it makes goes at its end, also
# when it is interrupted: the service and every process of its mount namespace
# (the agents and the programs they started), the users it made, the state roots.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=release
profile=idle
settle=40
window=60
up_bound=600
keep=""
counts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) preset="$2"; shift 2 ;;
    --profile) profile="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --window) window="$2"; shift 2 ;;
    --up-bound) up_bound="$2"; shift 2 ;;
    --logs) keep="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) counts+=("$1"); shift ;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(1 10 50 200 500)
usage() { echo "usage: $0 [--build release|default] [--profile demo|idle] [--settle S] [--window S] [--up-bound S] [N ...]" >&2; exit 2; }
case "$preset" in release|default) ;; *) usage ;; esac
case "$profile" in demo|idle) ;; *) usage ;; esac
for n in "${counts[@]}" "$settle" "$window" "$up_bound"; do case "$n" in ''|*[!0-9]*) usage ;; esac; done
for n in "${counts[@]}"; do [ "$n" -ge 1 ] && [ "$n" -le 999 ] || { echo "a count is 1 to 999" >&2; exit 2; }; done
[ "$window" -gt 0 ] || usage
[ "$(id -u)" = 0 ] || { echo "$0 needs root (users, a mount namespace)" >&2; exit 1; }

build="$PWD/build/$preset"
program="$build/kestrovaqx/kestrovaqx"
logind_run="$build/kestrovasession/kestrova_logind_run"
kplat="$build/platform/tool/kplat"
tray="$build/bin/KestrovaQXTBNI"
agent="$build/bin/KestrovaSession"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 4 --target kestrova_demo kestrova_logind_run >/dev/null

hz="$(getconf CLK_TCK)"
max=0
for n in "${counts[@]}"; do [ "$n" -gt "$max" ] && max="$n"; done

# ---------------------------------------------------------------------------
# What this run made, undone at its end.
made_users=()
root=""
pid=""
mnt_ns=""
# The processes of the service's mount namespace (the service, its agents and
# what they started), never another.
namespace_pids() {
  [ -n "$mnt_ns" ] || return 0
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$mnt_ns" ] && echo "${p#/proc/}"
  done
  return 0
}
stop_run() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  pid=""
  local left
  left="$(namespace_pids)"
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086
    kill -TERM $left 2>/dev/null || true
    for _ in $(seq 1 100); do left="$(namespace_pids)"; [ -n "$left" ] || break; sleep 0.1; done
    # shellcheck disable=SC2086
    [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
    for _ in $(seq 1 100); do [ -z "$(namespace_pids)" ] && break; sleep 0.1; done
  fi
  mnt_ns=""
  if [ -n "$root" ]; then rm -rf "$root" "$root.out" "$root.logind" "$root.details"; fi
  root=""
}
cleanup() {
  stop_run
  local u
  for u in "${made_users[@]}"; do
    pkill -KILL -U "$u" 2>/dev/null || true
    userdel "$u" >/dev/null 2>&1 || userdel -f "$u" >/dev/null 2>&1 || echo "could not remove user $u" >&2
  done
  made_users=()
  [ -z "${summary:-}" ] || rm -f "$summary"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

user_name() { printf 'kqxu%03d' "$1"; }

echo "Making $max users ..." >&2
for i in $(seq 1 "$max"); do
  u="$(user_name "$i")"
  if id -u "$u" >/dev/null 2>&1; then
    echo "$u exists already: used, and left in place" >&2
    continue
  fi
  # /etc/passwd may be locked a moment by someone else's useradd.
  for try in 1 2 3 4 5; do
    if useradd -M -N -s /usr/sbin/nologin -c "Kestrova many-sessions bench" "$u" 2>/dev/null; then
      made_users+=("$u")
      break
    fi
    [ "$try" = 5 ] && { echo "useradd $u failed" >&2; exit 1; }
    sleep 1
  done
done

. bench/idle_profile.sh

# systemd-logind's records of N sessions: c1 at the console (seat0's active
# session), the others remote, each of its own user.
write_logind() {
  local folder="$1" n="$2" i u
  mkdir -p "$folder/sessions" "$folder/seats"
  printf 'IS_SEAT0=1\nACTIVE=c1\n' >"$folder/seats/seat0"
  for i in $(seq 1 "$n"); do
    u="$(user_name "$i")"
    {
      printf 'UID=%s\nUSER=%s\nACTIVE=1\nSTATE=active\nREMOTE=%d\nTYPE=x11\nCLASS=user\n' \
        "$(id -u "$u")" "$u" "$([ "$i" = 1 ] && echo 0 || echo 1)"
      [ "$i" = 1 ] && printf 'SEAT=seat0\n'
      printf 'AUDIT=%d\nREALTIME=1767225600000000\n' "$((0x3B000000 + i))"
    } >"$folder/sessions/c$i"
  done
}

# utime + stime in clock ticks of a process or a thread (fields 14 and 15).
ticks() { sed 's/.*) //' "$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }
# The service's threads of a name: "tid" lines.
threads_named() {
  local t
  for t in /proc/"$pid"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "$1" ] && echo "${t##*/}"
  done
  return 0
}
# "voluntary involuntary" context switches of a thread of the service.
ctx_switches() {
  awk '/^voluntary_ctxt_switches:/ { v = $2 } /^nonvoluntary_ctxt_switches:/ { n = $2 } END { print v + 0, n + 0 }' \
    "/proc/$pid/task/$1/status" 2>/dev/null || echo 0 0
}
# Busy and all jiffies of the machine (user+nice+system+irq+softirq+steal; all).
machine_jiffies() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }
# Per-thread CPU of the service, grouped by name: "ms name" lines, most first.
thread_cpu() {
  local t
  for t in /proc/"$pid"/task/*; do
    printf '%s %s\n' "$(ticks "$t")" "$(cat "$t/comm" 2>/dev/null)"
  done | awk -v hz="$hz" '{ n = $2; for (i = 3; i <= NF; ++i) n = n " " $i; c[n] += $1; k[n]++ }
    END { for (n in c) printf "%d\t%s(%d)\n", c[n] * 1000 / hz, n, k[n] }' | sort -nr
}
count_in() { local n; n="$(grep -c -F -- "$1" "$2" 2>/dev/null)" || true; echo "${n:-0}"; }
ns_programs() {
  local p exe
  for p in $(namespace_pids); do
    exe="$(readlink "/proc/$p/exe" 2>/dev/null)" || continue
    [ "$exe" = "$1" ] && echo "$p"
  done
  return 0
}
registered_pids() {
  { grep -F "Received a callback interface from KestrovaSession.exe" "$log" 2>/dev/null || true; } |
    { grep -o 'Process ID=[0-9]*' || true; } | sort -u | wc -l
}

measure() {
  local n="$1"
  root="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-many.XXXXXX")"
  log="$root/Logs/KestrovaQX.log"
  local out="$root.out" logind="$root.logind"
  KESTROVA_ROOT="$root" scripts/setup-root.sh "$build" >"$out" 2>&1
  if [ "$profile" = idle ]; then
    KESTROVA_ROOT="$root" "$kplat" reg add 'HKLM\Software\Quorlan\KestrovaQX\Profile' /v BrindleXML \
      /d "$(idle_profile)" /f >/dev/null
  fi
  write_logind "$logind" "$n"

  local start
  start="$(date +%s.%N)"
  KESTROVA_ROOT="$root" KESTROVA_SCM_INPROCESS=1 "$logind_run" "$logind" "$program" </dev/null >>"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; echo "the service did not start" >&2; exit 1; }
    sleep 0.05
  done
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] || { echo "the service did not start" >&2; exit 1; }
  mnt_ns="$(readlink "/proc/$pid/ns/mnt")"
  echo "$n sessions: service $pid started in $root" >&2

  # Until every agent has registered and every session's program runs (or the
  # bound); the first two minutes' CPU is read at 120 s meanwhile.
  local elapsed=0 up="" agents=0 trays=0 cpu120="" sc120="" threads120=""
  while :; do
    sleep 1
    elapsed="$(awk -v s="$start" -v now="$(date +%s.%N)" 'BEGIN { printf "%d", now - s }')"
    kill -0 "$pid" 2>/dev/null || { tail -50 "$out" >&2; echo "the service ended" >&2; exit 1; }
    if [ -z "$cpu120" ] && [ "$elapsed" -ge 120 ]; then
      cpu120="$(ticks "/proc/$pid")"
      sc120=0
      for t in $(threads_named StateChange); do sc120=$((sc120 + $(ticks "/proc/$pid/task/$t"))); done
      threads120="$(thread_cpu | head -8)"
    fi
    if [ -z "$up" ]; then
      agents="$(registered_pids)"
      trays="$(ns_programs "$tray" | wc -l)"
      if [ "$agents" -ge "$n" ] && [ "$trays" -ge "$n" ]; then
        up="$elapsed"
        echo "  all $n agents registered and $n programs running after $up s" >&2
      elif [ "$elapsed" -ge "$up_bound" ]; then
        up="-"
        echo "  after $elapsed s: $agents agents registered, $trays programs running; measuring anyway" >&2
      fi
    fi
    [ -n "$up" ] && [ -n "$cpu120" ] && break
  done
  local begin=$((${up/-/$elapsed} + settle))
  [ "$begin" -ge 120 ] || begin=120
  while [ "$elapsed" -lt "$begin" ]; do
    sleep 1
    elapsed="$(awk -v s="$start" -v now="$(date +%s.%N)" 'BEGIN { printf "%d", now - s }')"
  done

  # The idle minute.
  local loop cs_before cs_after cpu_before cpu_after m_before m_after load_before load_after
  loop="$(threads_named remoting-loop | head -1)"
  cs_before="$(ctx_switches "$loop")"
  cpu_before="$(ticks "/proc/$pid")"
  m_before="$(machine_jiffies)"
  load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
  local threads_before
  threads_before="$(thread_cpu)"
  # In the background, so an interruption ends the run at once.
  sleep "$window" &
  wait $!
  cs_after="$(ctx_switches "$loop")"
  cpu_after="$(ticks "/proc/$pid")"
  m_after="$(machine_jiffies)"
  load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
  kill -0 "$pid" 2>/dev/null || { echo "the service ended during the measurement" >&2; exit 1; }
  local threads_after
  threads_after="$(thread_cpu)"

  # What connected, and what was refused.
  local lines distinct running_agents running_trays failed_trays disconnected refused_conn refused_calls sockets rss nthreads
  lines="$(count_in "Received a callback interface from KestrovaSession.exe" "$log")"
  distinct="$(registered_pids)"
  running_agents="$(ns_programs "$agent" | wc -l)"
  running_trays="$(ns_programs "$tray" | wc -l)"
  failed_trays=0
  disconnected=0
  local f
  for f in "$root"/Users/*/AppData/Local/Quorlan/Kestrova/Logs/KestrovaQXTBNI*.log; do
    [ -f "$f" ] || continue
    if grep -q -F -e "Failed to create the IClientStatus interface" -e "GetSessionDocStatus" "$f"; then
      failed_trays=$((failed_trays + 1))
    fi
  done
  for f in "$root"/Users/*/AppData/Local/Quorlan/Kestrova/Logs/*.log; do
    [ -f "$f" ] || continue
    disconnected=$((disconnected + $(grep -c -i -e "0x80010108" -e "80010108" "$f" || true)))
  done
  refused_conn="$(count_in "Refused a connection" "$log")"
  refused_calls="$(count_in "calls of users are running" "$log")"
  sockets="$(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)"
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
  nthreads="$(ls "/proc/$pid/task" | wc -l)"

  local wakes idle_cpu busy cpu_ms sc_ms
  wakes="$(echo "$cs_before $cs_after" | awk -v w="$window" '{ printf "%.2f", ($3 + $4 - $1 - $2) / w }')"
  local voluntary
  voluntary="$(echo "$cs_before $cs_after" | awk -v w="$window" '{ printf "%.2f", ($3 - $1) / w }')"
  idle_cpu="$(( (cpu_after - cpu_before) * 1000 / hz ))"
  busy="$(echo "$m_before $m_after" | awk '{ printf "%.1f", ($3 - $1) / ($4 - $2) * 100 }')"
  cpu_ms="$((cpu120 * 1000 / hz))"
  sc_ms="$((sc120 * 1000 / hz))"

  {
    echo "== $n sessions (profile $profile, $preset build)"
    echo "agents: $distinct registered (distinct process ids; $lines registration lines), $running_agents running"
    echo "notification-area programs: $running_trays running, $failed_trays whose call to the service failed"
    echo "service log: $refused_conn \"Refused a connection\", $refused_calls \"calls of users are running\";" \
         "the programs' logs: $disconnected lines of 0x80010108"
    echo "all up after: ${up} s; service: $nthreads threads, $sockets sockets, RSS $((rss / 1024)) MiB"
    echo "first 120 s: service CPU $cpu_ms ms, StateChange worker CPU $sc_ms ms; the service's threads by CPU (ms):"
    echo "$threads120" | sed 's/^/    /'
    echo "idle minute (from $begin s): remoting-loop $wakes wake-ups/s ($voluntary voluntary)," \
         "service CPU $idle_cpu ms over $window s;" \
         "load $load_before -> $load_after, machine busy $busy%"
    echo "  the service's threads by CPU over the idle minute (ms):"
    { echo "$threads_before" | sed 's/^/B /'; echo "$threads_after" | sed 's/^/A /'; } |
      awk -F '\t' '{ split($1, f, " "); name = $2; sub(/\([0-9]+\)$/, "", name)
        if (f[1] == "B") b[name] = f[2]; else { d = f[2] - b[name]; if (d > 0) printf "    %d\t%s\n", d, name } }' |
      sort -k1,1nr | head -8
    echo "  refusals, first lines:"
    { grep -F -e "Refused a connection" -e "calls of users are running" "$log" 2>/dev/null || true; } | head -3 |
      sed 's/^/    /'
    echo
  } | tee "$root.details"
  if [ -n "$keep" ]; then
    mkdir -p "$keep/$n"
    cp "$root.details" "$out" "$keep/$n/"
    cp -r "$root/Logs" "$keep/$n/service-logs"
    (cd "$root" && find Users -name '*.log*' -exec cp --parents {} "$keep/$n/" \;) || true
  fi
  printf '%8s %10s %7s %6s %6s %7s %6s %6s %8s %13s %9s %9s %9s %s\n' "$n" "$distinct/$lines" "$running_agents" \
    "$running_trays" "$failed_trays" "$refused_conn" "$refused_calls" "$disconnected" "$up" "$wakes/$voluntary" "$sc_ms" \
    "$cpu_ms" "$idle_cpu" "$load_before/$busy%" >>"$summary"
  stop_run
}

summary="$(mktemp "${TMPDIR:-/tmp}/kestrova-many-summary.XXXXXX")"
printf '%8s %10s %7s %6s %6s %7s %6s %6s %8s %13s %9s %9s %9s %s\n' sessions "reg/lines" agents trays "tfail" \
  "refconn" "refcall" "8001" "up(s)" "loop/s(vol)" "sc120ms" "cpu120ms" "idlems" "load/busy" >"$summary"
for n in "${counts[@]}"; do measure "$n"; done
echo
echo "reg/lines: agents registered (distinct pids)/registration lines; agents, trays: running; tfail: trays whose"
echo "call to the service failed; refconn, refcall: the service's refusals of connections and of calls; 8001:"
echo "0x80010108 lines in the session programs' logs; up: seconds until all were up; loop/s(vol): remoting-loop"
echo "wake-ups a second over the idle minute (of them voluntary: the rest are preemptions); sc120ms, cpu120ms: CPU of the StateChange worker and of the service over the"
echo "first 120 s; idlems: the service's CPU over the idle minute; load/busy: 1-min load average, machine busy."
cat "$summary"
