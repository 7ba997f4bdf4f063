#!/usr/bin/env bash
# Measures the service on a machine of many user sessions: for each count N it
# makes N systemd-logind sessions, each of its own user (kqxu001, kqxu002, ...,
# made with useradd and removed at the end), starts the built service on them
# (kestrova_logind_run: the records stand at /run/systemd in the service's own
# mount namespace) in a fresh state root set up as scripts/run.sh sets one up,
# and lets it launch each session's agent, which starts the notification-area
# program as the demo's profile asks. It then reports:
#   - the agents registered (the service's "Received a callback interface from
#     KestrovaSession.exe" lines, the distinct process ids and all lines), those
#     whose registration failed on their own side all the same (the agents' logs:
#     "SetQXSession failed", a call whose answer came after its deadline), the
#     agents and notification-area programs running, those programs whose calls
#     to the service failed (their logs), and what the service refused ("Refused
#     a connection", "calls of users are running") or the programs' logs show of
#     0x80010108 (RPC_E_DISCONNECTED);
#   - the agents' failed login notices ("Login notification to KestrovaQXService
#     failed", or its connection's "Unable to connect to KestrovaQXService")
#     and the notification-area programs' failed status calls, each as lines
#     and as programs; the seconds from the service's start to the end of
#     its start-up ("Completed startup initialization.");
#   - the CPU of the service and of its state-change worker (thread
#     "StateChange") over the first two minutes after the start, read at 120 s;
#   - over an idle minute once every session is up: the wake-ups a second of the
#     service's remoting loop thread ("remoting-loop"; voluntary and involuntary
#     context switches of /proc/<pid>/task/<tid>/status) and the service's CPU,
#     from one reading of all threads at each end, over the time between them;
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
sampler=""
# "pid mount-namespace program" of every process, in one pass (a command per
# process costs tens of milliseconds on a loaded machine, so a pass over a
# thousand processes would take a minute).
proc_table() {
  # find fails for the processes that ended since the list was made: no matter.
  { find /proc/[0-9]*/ns/mnt /proc/[0-9]*/exe -maxdepth 0 -printf '%p %l\n' 2>/dev/null || true; } |
    awk '{ split($1, p, "/"); target = substr($0, length($1) + 2)
           if ($1 ~ /\/ns\/mnt$/) m[p[3]] = target; else e[p[3]] = target }
         END { for (pid in m) print pid, m[pid], ((pid in e) ? e[pid] : "-") }'
}
# The processes of the service's mount namespace (the service, its agents and
# what they started), never another; with a program, only those running it.
namespace_pids() {
  [ -n "$mnt_ns" ] || return 0
  proc_table | awk -v ns="$mnt_ns" -v exe="${1:-}" '$2 == ns && (exe == "" || substr($0, length($1 $2) + 3) == exe) { print $1 }'
}
stop_run() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; fi
  sampler=""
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
  if [ -n "$root" ]; then
    rm -rf "$root" "$root.out" "$root.logind" "$root.details" "$root.at120" "$root.at120.part" "$root.before" \
      "$root.after"
  fi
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

# One reading of the service, of all it reports at one moment, in one pass:
#   T <seconds since the epoch>          P <the service's CPU ticks>
#   M <machine's busy jiffies> <all>      L <1, 5 and 15 min load averages>
#   t <tid> <CPU ticks> <voluntary> <involuntary context switches> <name>
# (a command per thread would spread the reading over seconds at 500 sessions).
snapshot() {
  local now="$EPOCHREALTIME"
  # grep fails for a thread that ended since the list was made: no matter.
  { grep -s -H '' /proc/stat /proc/loadavg "/proc/$pid/stat" /proc/"$pid"/task/*/stat /proc/"$pid"/task/*/status || true; } |
    awk -v now="$now" -v service="/proc/$pid/stat" '
      # A stat line: "tid (name) state ...": utime and stime are the 12th and
      # 13th fields after the name, which may itself hold blanks and brackets.
      function ticks(line,   rest, f) { rest = substr(line, match(line, /\) [^)]*$/) + 2); split(rest, f, " "); return f[12] + f[13] }
      function name(line) { return substr(line, index(line, "(") + 1, match(line, /\) [^)]*$/) - index(line, "(") - 1) }
      { colon = index($0, ":"); file = substr($0, 1, colon - 1); line = substr($0, colon + 1) }
      file == "/proc/stat" { split(line, c, " "); if (c[1] == "cpu") print "M", c[2] + c[3] + c[4] + c[7] + c[8] + c[9], c[2] + c[3] + c[4] + c[5] + c[6] + c[7] + c[8] + c[9]; next }
      file == "/proc/loadavg" { split(line, l, " "); print "L", l[1], l[2], l[3]; next }
      file == service { print "P", ticks(line); next }
      file ~ /\/task\/[0-9]+\/stat$/ { split(file, p, "/"); tick[p[5]] = ticks(line); n = name(line); gsub(/ /, "_", n); comm[p[5]] = n; next }
      file ~ /\/task\/[0-9]+\/status$/ { split(file, p, "/"); split(line, kv, ":")
        if (kv[1] == "voluntary_ctxt_switches") vol[p[5]] = kv[2] + 0
        else if (kv[1] == "nonvoluntary_ctxt_switches") inv[p[5]] = kv[2] + 0; next }
      END { print "T", now; for (t in tick) print "t", t, tick[t], vol[t] + 0, inv[t] + 0, comm[t] }'
}
# A figure of a snapshot file: its line of that key, the field asked.
snap() { awk -v k="$2" -v f="$3" '$1 == k { print $f; exit }' "$1"; }
# The ticks of the threads of a name in a snapshot.
snap_threads() { awk -v n="$2" '$1 == "t" && $6 == n { s += $3 } END { print s + 0 }' "$1"; }
# The voluntary and involuntary context switches of the first thread of a name.
snap_switches() { awk -v n="$2" '$1 == "t" && $6 == n { print $4, $5; exit }' "$1"; }
# CPU (ms) of the service's threads grouped by name between two snapshots (the
# first may be /dev/null: from the start), most first.
snap_thread_cpu() {
  awk -v hz="$hz" -v first="$1" '$1 == "t" { if (FILENAME == first) b[$6] += $3; else { a[$6] += $3; k[$6]++ } }
    END { for (n in a) if (a[n] - b[n] > 0) printf "%d\t%s(%d)\n", (a[n] - b[n]) * 1000 / hz, n, k[n] }' "$1" "$2" | sort -nr
}
count_in() { local n; n="$(cat -- "${@:2}" 2>/dev/null | grep -c -F -- "$1")" || true; echo "${n:-0}"; }
# The service's log with the part its rolling appender moved aside (at 10 MB), oldest first.
service_logs() { local f; for f in "$log.1" "$log"; do [ -f "$f" ] && printf '%s\n' "$f"; done; true; }
# Lines of a text in the session programs' logs of a name ("KestrovaSession",
# "KestrovaQXTBNI"): "<lines> <programs with one or more>".
count_in_user_logs() {
  local program="$1" patterns=() p
  shift
  for p in "$@"; do patterns+=(-e "$p"); done
  { grep -s -c -F "${patterns[@]}" "$root"/Users/*/AppData/Local/Quorlan/Kestrova/Logs/"$program"*.log || true; } |
    awk -F: '{ lines += $NF; if ($NF > 0) ++programs } END { print lines + 0, programs + 0 }'
}
ns_programs() { namespace_pids "$1"; }
registered_pids() {
  { service_logs | xargs -r cat -- 2>/dev/null | grep -F "Received a callback interface from KestrovaSession.exe" || true; } |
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
  # In a session of its own, as a service manager starts a service (and as each
  # agent runs in its user's): the scheduler shares the processor out between
  # sessions first, so a service left in this script's session would share its
  # part with whatever else the caller runs there (a build, stress-ng).
  KESTROVA_ROOT="$root" KESTROVA_SCM_INPROCESS=1 setsid "$logind_run" "$logind" "$program" </dev/null >>"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; echo "the service did not start" >&2; exit 1; }
    sleep 0.05
  done
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] || { echo "the service did not start" >&2; exit 1; }
  mnt_ns="$(readlink "/proc/$pid/ns/mnt")"
  echo "$n sessions: service $pid started in $root" >&2

  # The first two minutes' figures are read at 120 s by a sampler of their own,
  # whatever the loop below is doing then.
  local at120="$root.at120"
  ( sleep "$(awk -v s="$start" -v now="$EPOCHREALTIME" 'BEGIN { w = s + 120 - now; printf "%.3f", (w > 0 ? w : 0) }')"
    snapshot >"$at120.part" && mv "$at120.part" "$at120" ) &
  sampler=$!

  # Until every agent has registered and every session's program runs (or the bound).
  local elapsed=0 up="" agents=0 trays=0
  while :; do
    sleep 1
    elapsed="$(awk -v s="$start" -v now="$EPOCHREALTIME" 'BEGIN { printf "%d", now - s }')"
    kill -0 "$pid" 2>/dev/null || { tail -50 "$out" >&2; echo "the service ended" >&2; exit 1; }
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
    [ -n "$up" ] && [ -f "$at120" ] && break
  done
  wait "$sampler" 2>/dev/null || true
  sampler=""
  local begin=$((${up/-/$elapsed} + settle))
  [ "$begin" -ge 120 ] || begin=120
  sleep "$(awk -v s="$start" -v b="$begin" -v now="$EPOCHREALTIME" 'BEGIN { w = s + b - now; printf "%.3f", (w > 0 ? w : 0) }')" &
  wait $!

  # The idle minute: one reading at each end, the rates over the time between them.
  snapshot >"$root.before"
  # In the background, so an interruption ends the run at once.
  sleep "$window" &
  wait $!
  snapshot >"$root.after"
  kill -0 "$pid" 2>/dev/null || { echo "the service ended during the measurement" >&2; exit 1; }

  # The start-up: from the start to the service's "Completed startup initialization." line.
  local started_at startup
  started_at="$({ service_logs | xargs -r cat -- 2>/dev/null | grep -m1 -F "Completed startup initialization." || true; } | cut -c1-23 | tr , .)"
  startup="-"
  [ -z "$started_at" ] ||
    startup="$(awk -v s="$start" -v t="$(date -d "$started_at" +%s.%N)" 'BEGIN { printf "%.1f", t - s }')"

  # What connected, and what was refused.
  local lines distinct running_agents running_trays failed_trays disconnected refused_conn refused_calls sockets rss nthreads
  lines="$(count_in "Received a callback interface from KestrovaSession.exe" $(service_logs))"
  distinct="$(registered_pids)"
  running_agents="$(ns_programs "$agent" | wc -l)"
  running_trays="$(ns_programs "$tray" | wc -l)"
  local login_failed status_failed register_failed
  # The service may take a registration whose answer reaches the agent after
  # its deadline: the agent counts it failed, and so does this report.
  register_failed="$(count_in_user_logs KestrovaSession "SetQXSession failed")"
  # A notice whose connection failed never reached the service: failed too.
  login_failed="$(count_in_user_logs KestrovaSession "Login notification to KestrovaQXService failed" \
    "NotifyKestrovaQX - Unable to connect to KestrovaQXService")"
  status_failed="$(count_in_user_logs KestrovaQXTBNI "Failed to create the IClientStatus interface" \
    "Failed while calling GetSessionDocStatus")"
  failed_trays="${status_failed#* }"
  disconnected="$(count_in_user_logs "" 0x80010108)"
  disconnected="${disconnected% *}"
  refused_conn="$(count_in "Refused a connection" $(service_logs))"
  refused_calls="$(count_in "calls of users are running" $(service_logs))"
  sockets="$(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)"
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
  nthreads="$(ls "/proc/$pid/task" | wc -l)"

  local seconds wakes voluntary idle_cpu busy cpu_ms sc_ms threads120 loop_before loop_after load_before load_after
  seconds="$(awk -v b="$(snap "$root.before" T 2)" -v a="$(snap "$root.after" T 2)" 'BEGIN { printf "%.3f", a - b }')"
  loop_before="$(snap_switches "$root.before" remoting-loop)"
  loop_after="$(snap_switches "$root.after" remoting-loop)"
  wakes="$(echo "$loop_before $loop_after" | awk -v w="$seconds" '{ printf "%.2f", ($3 + $4 - $1 - $2) / w }')"
  voluntary="$(echo "$loop_before $loop_after" | awk -v w="$seconds" '{ printf "%.2f", ($3 - $1) / w }')"
  idle_cpu="$(awk -v b="$(snap "$root.before" P 2)" -v a="$(snap "$root.after" P 2)" -v w="$seconds" -v hz="$hz" \
    'BEGIN { printf "%d", (a - b) * 1000 / hz * 60 / w }')"
  busy="$(awk -v b1="$(snap "$root.before" M 2)" -v b2="$(snap "$root.before" M 3)" \
              -v a1="$(snap "$root.after" M 2)" -v a2="$(snap "$root.after" M 3)" 'BEGIN { printf "%.1f", (a1 - b1) / (a2 - b2) * 100 }')"
  load_before="$(snap "$root.before" L 2)"
  load_after="$(snap "$root.after" L 2)"
  cpu_ms="$(( $(snap "$at120" P 2) * 1000 / hz ))"
  sc_ms="$(( $(snap_threads "$at120" StateChange) * 1000 / hz ))"
  threads120="$(snap_thread_cpu /dev/null "$at120" | head -8)"

  {
    echo "== $n sessions (profile $profile, $preset build)"
    echo "agents: $distinct registered (distinct process ids; $lines registration lines), $running_agents running"
    echo "agents whose registration failed on their side: ${register_failed#* } (${register_failed% *} lines)"
    echo "notification-area programs: $running_trays running; failed status calls: ${status_failed% *} in $failed_trays programs"
    echo "agents' failed login notices: ${login_failed% *} in ${login_failed#* } agents"
    echo "service start-up (its start to \"Completed startup initialization.\"): $startup s"
    echo "service log: $refused_conn \"Refused a connection\", $refused_calls \"calls of users are running\";" \
         "the programs' logs: $disconnected lines of 0x80010108"
    echo "all up after: ${up} s; service: $nthreads threads, $sockets sockets, RSS $((rss / 1024)) MiB"
    echo "first 120 s: service CPU $cpu_ms ms, StateChange worker CPU $sc_ms ms; the service's threads by CPU (ms):"
    echo "$threads120" | sed 's/^/    /'
    echo "idle minute (from $begin s, $seconds s between the readings): remoting-loop $wakes wake-ups/s" \
         "($voluntary voluntary), service CPU $idle_cpu ms a minute;" \
         "load $load_before -> $load_after, machine busy $busy%"
    echo "  the service's threads by CPU over the idle minute (ms):"
    snap_thread_cpu "$root.before" "$root.after" | head -8 | sed 's/^/    /' 
    echo "  refusals, first lines:"
    { service_logs | xargs -r cat -- 2>/dev/null | grep -F -e "Refused a connection" -e "calls of users are running" || true; } | head -3 |
      sed 's/^/    /'
    echo
  } | tee "$root.details"
  if [ -n "$keep" ]; then
    mkdir -p "$keep/$n"
    cp "$root.details" "$out" "$keep/$n/"
    cp -r "$root/Logs" "$keep/$n/service-logs"
    (cd "$root" && find Users -name '*.log*' -exec cp --parents {} "$keep/$n/" \;) || true
  fi
  printf '%8s %10s %6s %7s %6s %6s %6s %7s %6s %6s %8s %8s %13s %9s %9s %9s %s\n' "$n" "$distinct/$lines" \
    "${register_failed#* }" "$running_agents" \
    "$running_trays" "${login_failed% *}" "${status_failed% *}" "$refused_conn" "$refused_calls" "$disconnected" "$startup" \
    "$up" "$wakes/$voluntary" "$sc_ms" "$cpu_ms" "$idle_cpu" "$load_before/$busy%" >>"$summary"
  stop_run
}

summary="$(mktemp "${TMPDIR:-/tmp}/kestrova-many-summary.XXXXXX")"
printf '%8s %10s %6s %7s %6s %6s %6s %7s %6s %6s %8s %8s %13s %9s %9s %9s %s\n' sessions "reg/lines" rfail agents trays "lfail" \
  "sfail" "refconn" "refcall" "8001" "start(s)" "up(s)" "loop/s(vol)" "sc120ms" "cpu120ms" "idlems" "load/busy" >"$summary"
for n in "${counts[@]}"; do measure "$n"; done
echo
echo "reg/lines: agents registered (distinct pids)/registration lines; rfail: agents whose registration failed on"
echo "their side (their logs); agents, trays: running; lfail: the agents'"
echo "failed login notices; sfail: the notification-area programs' failed status calls; refconn, refcall: the"
echo "service's refusals of connections and of calls; 8001: 0x80010108 lines in the session programs' logs;"
echo "start: seconds from the service's start to the end of its start-up; up: seconds until all were up; loop/s(vol): remoting-loop"
echo "wake-ups a second over the idle minute (of them voluntary: the rest are preemptions); sc120ms, cpu120ms: CPU of the StateChange worker and of the service over the"
echo "first 120 s; idlems: the service's CPU a minute over the idle window; load/busy: 1-min load average, machine busy."
cat "$summary"
