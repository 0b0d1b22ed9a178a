#!/usr/bin/env bash
# Load, soak and fault run against the native control server on 127.0.0.1 only.
# Builds the optimised programs (build/load-release), starts
# tests/control_server_probe with the service's real handlers, and runs:
#   1. load: 1,000 concurrent connections, HTTP/1.1 and HTTP/2 mixed, 1,000,000
#      requests, every reply compared with its expected bytes; resident memory
#      after the load against its level before (after a short warm-up round);
#   2. soak: 10,000 start/stop cycles of the demo program, part of them from
#      several connections at once; then the live children and the open
#      descriptors of the server against their level before;
#   3. faults (scripts/load_faults.py), each followed by GET /ping, among them
#      the attacks any local client can make (a 1 GiB start body, a start of a
#      1 TiB sparse file, a stop behind 20 queued starts), with their figures;
#   4. racer (tests/e2e/swap_racer.py): start requests at a path that another
#      process keeps swapping between the demo and a bad build of it (a
#      directory link, a rename over the file), and between two identical
#      copies; the bad build must never run and starts must get through;
#   5. availability attacks (tests/e2e/attacks.py, the table the end-to-end
#      suite runs), each for --attack-seconds against a second server with a
#      descriptor limit of 1,024 and two workers on two processors, while an
#      honest client pings: its p99 and failures, the server's resident set
#      peak and descriptors.
# Every phase is bounded by a time limit; the servers are ended at the end.
#   scripts/load.sh [--port N] [--workers N] [--requests N] [--cycles N] [--races N]
#                   [--attack-seconds N] [--only-attacks]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/load-release"
port=48190
workers="$(nproc)"
requests=1000000
connections=1000
cycles=10000
races=300
attack_seconds=20
only_attacks=0
while (($#)); do
  case "$1" in
    --port) port="$2"; shift ;;
    --workers) workers="$2"; shift ;;
    --requests) requests="$2"; shift ;;
    --cycles) cycles="$2"; shift ;;
    --races) races="$2"; shift ;;
    --attack-seconds) attack_seconds="$2"; shift ;;
    --only-attacks) only_attacks=1 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

echo "=== load: build (release)"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "${LOAD_JOBS:-2}" --target control_server_probe load_client orvane_demo >/dev/null

# 1,000 client connections and as many accepted ones, plus the children's pipes.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
((connections + 64 <= $(ulimit -n))) || { echo "open-file limit $(ulimit -n) is too low for $connections connections" >&2; exit 1; }

client="$build/tests/load_client"
demo="$build/orvane_demo"
digest="$(sha256sum "$demo" | cut -d' ' -f1)"

"$build/tests/control_server_probe" "$port" "$workers" </dev/null >/dev/null 2>"$build/probe-stderr.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
# Open descriptors, without the inotify instances the server keeps for reuse
# (one per start it has verified at once: at most its start pool's threads,
# checked by watch_count).
fd_count() { find "/proc/$server/fd" -mindepth 1 -printf '%l\n' | grep -vc '^anon_inode:inotify$'; }
watch_count() { find "/proc/$server/fd" -mindepth 1 -printf '%l\n' | grep -c '^anon_inode:inotify$' || true; }
# The start pool: one thread per hashing slot (all processors but one, at least
# one) and one more.
start_threads=$(( $(nproc) > 1 ? $(nproc) : 2 ))
# The descriptor count once connections that just ended have been closed.
settled_fd_count() {
  local last now
  last=$(fd_count)
  for _ in $(seq 20); do
    sleep 0.2
    now=$(fd_count)
    ((now == last)) && break
    last=$now
  done
  echo "$now"
}
# Children of the server that still run (zombies excluded).
live_children() { ps --ppid "$server" -o stat= 2>/dev/null | grep -vc '^Z' || true; }
ping_ok() { [[ "$(curl -s --max-time 10 "http://127.0.0.1:$port/ping")" == "$digest" ]]; }

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Each attack runs against a fresh server of its own: a descriptor limit of
# 1,024 (soft and hard, a common default), two workers on two processors (so
# that a few connections could hold every worker), and 8 GiB of address space,
# so that an attack that falls ends the server rather than the machine.
attack_phase() {
  echo "=== attacks: ${attack_seconds} s each, server with 1,024 descriptors and 2 workers"
  : >"$build/attacks.out"
  attack_rows 1024 1 "$(/usr/bin/python3 "$root/tests/e2e/attacks.py" 0)"
  # The rows at the connection cap again at the full cap's size: 20,000
  # descriptors (a cap of 4,096) and five times the connections; the rows with
  # a second user run their attacker as nobody, which needs root.
  echo "=== attacks at the full cap: 20,000 descriptors, five times the connections"
  attack_rows 20000 5 "$(/usr/bin/python3 "$root/tests/e2e/attacks.py" 0 | grep -E -e '-cap$|^user-share$')"
}

# attack_rows DESCRIPTORS SCALE NAMES: each attack in NAMES against a server of
# its own with that descriptor limit, its connections times SCALE.
attack_rows() {
  local nofile=$1 scale=$2 names=$3 attack_port=$((port + 1)) cpus attacker name status fell=0
  cpus="$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')"
  for name in $names; do
    if [[ "$name" == *-cap || "$name" == user-share ]] && ((EUID != 0)); then
      echo "  $name skipped: running the attacker as nobody needs root"
      continue
    fi
    (ulimit -n "$nofile" && ulimit -v $((8 << 20)) && exec taskset -c "$cpus" "$build/tests/control_server_probe" "$attack_port" 2) \
      </dev/null >/dev/null 2>>"$build/attack-probe-stderr.log" &
    attacker=$!
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$attack_port") 2>/dev/null && break
      sleep 0.1
    done
    status=0
    timeout $((attack_seconds * 3 + 180)) /usr/bin/python3 "$root/tests/e2e/attacks.py" "$attack_port" --pid "$attacker" \
      --digest "$digest" --demo "$demo" --seconds "$attack_seconds" --only "$name" --scale "$scale" | grep -v '^attacks: ' |
      tee -a "$build/attacks.out" || status=$?
    kill -0 "$attacker" 2>/dev/null || { echo "  the attacked server has ended"; status=1; }
    kill "$attacker" 2>/dev/null || true
    wait "$attacker" 2>/dev/null || true
    ((status == 0)) || fell=$((fell + 1))
  done
  ((fell == 0)) || fail "attacks ($nofile descriptors, scale $scale): $fell fell"
}

if ((only_attacks)); then
  attack_phase
  echo "=== figures"
  grep '^attack ' "$build/attacks.out" || true
  ((failures == 0)) || { echo "load.sh: $failures check(s) FAILED"; exit 1; }
  echo "load.sh: all checks passed"
  exit 0
fi

echo "=== load: $connections connections, $requests requests, HTTP/1.1 and HTTP/2 mixed"
rss_start=$(rss_kb)
timeout 300 "$client" mix "$port" "$connections" 100000 2 >/dev/null || fail "warm-up round"
sleep 1
rss_before=$(rss_kb)
if load_line="$(timeout 900 "$client" mix "$port" "$connections" "$requests" 2)"; then :; else fail "load"; fi
echo "$load_line"
sleep 2
rss_after=$(rss_kb)
rss_growth=$(awk -v a="$rss_after" -v b="$rss_before" 'BEGIN {printf "%.1f", (a - b) * 100 / b}')
rss_note=""
if ! awk -v a="$rss_after" -v b="$rss_before" 'BEGIN {exit !(a <= b * 1.10)}'; then
  # glibc keeps freed memory in its arenas; what it gives back when asked
  # tells retained free memory from memory still in use.
  if command -v gdb >/dev/null; then
    timeout 60 gdb -p "$server" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
    rss_trimmed=$(rss_kb)
    rss_note=" (${rss_growth}% is freed memory the allocator kept: ${rss_trimmed} kB once it was asked to release it)"
    awk -v a="$rss_trimmed" -v b="$rss_before" 'BEGIN {exit !(a <= b * 1.10)}' ||
      fail "resident memory grew by $rss_growth%, and is still ${rss_trimmed} kB with the allocator's free memory released"
  else
    fail "resident memory grew by $rss_growth%"
  fi
fi
ping_ok || fail "ping after the load"

# Long-lived connections: what one connection holds must not grow with the
# number of requests it has carried. Peak RSS while each runs.
long_lived() {  # HTTP2_EVERY: 0 for HTTP/1.1, 1 for HTTP/2
  local base peak now client_pid line
  base=$(rss_kb)
  peak=$base
  "$client" mix "$port" 1 200000 "$1" >"$build/long-lived.out" &
  client_pid=$!
  while kill -0 "$client_pid" 2>/dev/null; do
    now=$(rss_kb)
    ((now > peak)) && peak=$now
    sleep 0.1
  done
  local status=0
  wait "$client_pid" || status=$?
  echo "$base $peak $status"
}
read -r h1_base h1_peak h1_status < <(long_lived 0)
read -r h2_base h2_peak h2_status < <(long_lived 1)
for kind in h1 h2; do
  base_var="${kind}_base" peak_var="${kind}_peak" status_var="${kind}_status"
  ((${!status_var} == 0)) || fail "one $kind connection with 200,000 requests: $(cat "$build/long-lived.out")"
  awk -v p="${!peak_var}" -v b="${!base_var}" 'BEGIN {exit !(p <= b * 1.10)}' ||
    fail "one $kind connection with 200,000 requests took RSS from ${!base_var} kB to ${!peak_var} kB"
done

echo "=== soak: $cycles start/stop cycles"
fd_before=$(settled_fd_count)
children_before=$(live_children)
sequential=$((cycles * 4 / 5))
concurrent=$((cycles - sequential))
soak_began=$SECONDS
if seq_line="$(timeout 900 "$client" cycles "$port" "$demo" "$sequential" 1)"; then :; else fail "sequential cycles"; fi
echo "$seq_line"
if conc_line="$(timeout 900 "$client" cycles "$port" "$demo" "$concurrent" 8)"; then :; else fail "concurrent cycles"; fi
echo "$conc_line"
soak_seconds=$((SECONDS - soak_began))
# Capture threads close their pipe when the ended child's stream closes.
for _ in $(seq 50); do
  (($(fd_count) <= fd_before)) && break
  sleep 0.1
done
fd_after=$(fd_count)
children_after=$(live_children)
((children_after <= 1)) || fail "$children_after managed children alive after the cycles"
((fd_after <= fd_before)) || fail "open descriptors $fd_before before the cycles, $fd_after after"
watches=$(watch_count)
((watches <= start_threads)) || fail "$watches inotify instances kept, more than the $start_threads starts verified at once"
ping_ok || fail "ping after the cycles"

echo "=== faults"
fd_before_faults=$(settled_fd_count)
timeout 600 /usr/bin/python3 "$root/scripts/load_faults.py" "$port" "$demo" "$digest" --pid "$server" |
  tee "$build/faults.out" || fail "faults"
for _ in $(seq 50); do
  (($(fd_count) <= fd_before_faults)) && break
  sleep 0.1
done
fd_after_faults=$(fd_count)
children_after_faults=$(live_children)
((children_after_faults == 0)) || fail "$children_after_faults managed children alive after the faults' final stop"
((fd_after_faults <= fd_before_faults)) || fail "open descriptors $fd_before_faults before the faults, $fd_after_faults after"
kill -0 "$server" 2>/dev/null || fail "the server has ended"

echo "=== racer: $races starts per way of swapping"
if race_lines="$(timeout 900 /usr/bin/python3 "$root/tests/e2e/swap_racer.py" "$port" "$demo" "$races")"; then :; else fail "racer"; fi
echo "$race_lines"
kill -0 "$server" 2>/dev/null || fail "the server has ended"

attack_phase

echo "=== figures"
echo "load:   $load_line"
echo "memory: RSS ${rss_start} kB at start, ${rss_before} kB before the load (after a 100,000-request warm-up round), ${rss_after} kB after (${rss_growth}%)${rss_note}"
echo "long-lived: one connection, 200,000 requests: HTTP/1.1 RSS ${h1_base} -> peak ${h1_peak} kB; HTTP/2 RSS ${h2_base} -> peak ${h2_peak} kB"
echo "soak:   $cycles cycles ($sequential on one connection, $concurrent on 8 at once) in ${soak_seconds} s;" \
     "children alive before/after: $children_before/$children_after; open descriptors before/after: $fd_before/$fd_after"
echo "faults: open descriptors before/after: $fd_before_faults/$fd_after_faults; children alive after the final stop: $children_after_faults"
grep '^attack ' "$build/faults.out" || true
echo "$race_lines"
grep '^attack ' "$build/attacks.out" || true
if ((failures)); then
  echo "load.sh: $failures check(s) FAILED"
  exit 1
fi
echo "load.sh: all checks passed"
