#!/usr/bin/env bash
# Profiles the control server (one worker, pinned to CPU 0) under the
# benchmark's HTTP loads (driven from CPU 1) and writes the reports to
# bench/results/profile/ or $PROFILE_OUT (not committed; bench/PROFILE.md holds the findings):
#   perf-<load>.txt       sampled CPU time by symbol, user and kernel (perf)
#   callgrind-<load>.txt  instructions by function for a fixed request count
#   heaptrack-<load>.txt  heap allocations for a fixed request count
#   syscalls-<load>.txt   system calls per request over a timed load (perf's tracepoints)
#
#   bench/profile.sh [BUILD_DIR]     default build/h6-prof, built with frame pointers
#
#   start-native.md, start-wine.md  where an accepted start's time goes, by stage
#                         (PROFILE_PARTS=start only; bench/tools/start_stages.py)
#
#   PROFILE_PARTS="perf syscalls callgrind heaptrack" (the default: the HTTP parts), PROFILE_LOADS="h1 h2 close",
#   PROFILE_KEEP=1 keeps callgrind's own files (to compare two builds function by function),
#   PROFILE_H2="-c14 -m64" h2load's connections and streams (the benchmark's HTTP/2 load;
#   "-c16 -m32" for the figures of the rounds before it)
#
#   PROFILE_PARTS=start: the probe and the service of BUILD_DIR natively (perf stat, perf trace,
#   callgrind; PROFILE_START_ROUNDS starts each, default 30), and with PROFILE_WINDOWS (default
#   build/windows) the Windows probe and service under Wine (strace -f of their Unix processes);
#   it binds the service's port: run it in a network namespace of its own, as
#     env PROFILE_PARTS=start bash bench/profile.sh build/release
#
# A build with symbols gives readable reports:
#   cmake --preset release -B build/h6-prof -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer"
set -eu  # no pipefail: reports are cut with head

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/h6-prof}"
probe="$build/tests/control_server_probe"
out="${PROFILE_OUT:-$here/bench/results/profile}"
seconds="${PROFILE_SECONDS:-6}"
requests="${PROFILE_REQUESTS:-20000}"
read -r -a h2 <<<"${PROFILE_H2:--c14 -m64}"
mkdir -p "$out"
[[ -x "$probe" ]] || { echo "profile: $probe missing" >&2; exit 1; }

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port/ping"
server_pid=""

stop_server() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    # Under heaptrack the server is a child of the wrapper script.
    local target
    target=$(pgrep -P "$server_pid" control_server || echo "$server_pid")
    kill -TERM $target 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL $target "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
trap stop_server EXIT

# Starts "$@" pinned to CPU 0 and waits (at most 60 s) until GET /ping answers.
start_server() {
  taskset -c 0 "$@" >"$out/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 600); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.1
  done
  echo "profile: server did not answer" >&2
  exit 1
}

# The three loads, timed (perf) or counted (callgrind, heaptrack).
load_timed() {
  case "$1" in
    h1) taskset -c 1 wrk -t1 -c64 -d"${seconds}s" "$url" ;;
    h2) taskset -c 1 h2load "${h2[@]}" -D "$seconds" "$url" ;;
    close) taskset -c 1 wrk -t1 -c64 -d"${seconds}s" -H "Connection: close" "$url" ;;
  esac
}
load_counted() {
  case "$1" in
    h1) taskset -c 1 h2load --h1 -n "$requests" -c64 "$url" ;;
    h2) taskset -c 1 h2load -n "$requests" "${h2[@]}" "$url" ;;
    # ab speaks HTTP/1.0 without keep-alive: one connection per request.
    close) taskset -c 1 ab -q -n "$((requests / 4))" -c16 "$url" | sed -n 's/^Complete requests: *\([0-9]*\)/requests: \1 done/p' ;;
  esac
}

read -r -a loads <<<"${PROFILE_LOADS:-h1 h2 close}"
parts="${PROFILE_PARTS:-perf syscalls callgrind heaptrack}"

# The start's stages: the server is pinned to CPU 0 by the script, the client here to CPU 1.
[[ " $parts " == *" start "* ]] && {
  echo "profile: start stages, natively" >&2
  taskset -c 1 /usr/bin/python3 "$here/bench/tools/start_stages.py" --build "$build" --kind native \
    --rounds "${PROFILE_START_ROUNDS:-30}" --out "$out/start-native.json" >"$out/start-native.md"
  cat "$out/start-native.md"
  windows="${PROFILE_WINDOWS:-$here/build/windows}"
  if [[ -f "$windows/OrvaneHelperService.exe" ]]; then
    echo "profile: start stages, under Wine" >&2
    taskset -c 1 /usr/bin/python3 "$here/bench/tools/start_stages.py" --build "$build" --windows-build "$windows" \
      --kind wine --out "$out/start-wine.json" >"$out/start-wine.md"
    cat "$out/start-wine.md"
  fi
}

[[ " $parts " == *" perf "* ]] && echo "profile: perf" >&2
[[ " $parts " == *" perf "* ]] && for load in "${loads[@]}"; do
  start_server "$probe" "$port" 1
  taskset -c 1 wrk -t1 -c64 -d1s "$url" >/dev/null
  perf record -q -F 4999 -g -p "$server_pid" -o "$out/perf-$load.data" -- sleep "$((seconds - 1))" 2>/dev/null &
  perf_pid=$!
  load_timed "$load" >"$out/load-$load.txt"
  wait "$perf_pid" || true
  stop_server
  {
    echo "# perf, $load load, self time by symbol"
    perf report -i "$out/perf-$load.data" --no-children --sort dso,symbol --stdio -g none --percent-limit 0.4 \
      2>/dev/null | grep -v '^$' | grep -v '^#' | cut -c1-220 | head -80
    echo
    echo "# by binary"
    perf report -i "$out/perf-$load.data" --no-children --sort dso --stdio -g none 2>/dev/null |
      grep -v '^$' | grep -v '^#' | head -20
  } >"$out/perf-$load.txt"
  rm -f "$out/perf-$load.data"
done

# System calls per request: every syscall tracepoint counted on the server's
# threads over a timed load (exact counts; perf needs only the tracepoints).
[[ " $parts " == *" syscalls "* ]] && echo "profile: syscalls" >&2
[[ " $parts " == *" syscalls "* ]] && for load in "${loads[@]}"; do
  start_server "$probe" "$port" 1
  taskset -c 1 wrk -t1 -c64 -d1s "$url" >/dev/null
  perf stat -e 'syscalls:sys_enter_*' -e context-switches -p "$server_pid" -o "$out/syscalls-$load.data" &
  perf_pid=$!
  sleep 0.2
  load_timed "$load" >"$out/load-sys-$load.txt"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  stop_server
  n=$(grep -oE '^requests: [0-9]+|[0-9]+ requests in' "$out/load-sys-$load.txt" | grep -oE '[0-9]+' | head -1)
  {
    echo "# system calls per request, $load load: $n requests"
    awk -v n="$n" '$1 ~ /^[0-9,]+$/ && $1 != "0" { gsub(",", "", $1); printf "%10.4f  %s\n", $1 / n, $2 }' \
      "$out/syscalls-$load.data" | sort -rn
  } >"$out/syscalls-$load.txt"
  rm -f "$out/syscalls-$load.data"
done

[[ " $parts " == *" callgrind "* ]] && echo "profile: callgrind" >&2
[[ " $parts " == *" callgrind "* ]] && for load in "${loads[@]}"; do
  start_server valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/callgrind-$load.out" \
    "$probe" "$port" 1
  curl -s -o /dev/null "$url"
  callgrind_control -i on "$server_pid" >/dev/null
  load_counted "$load" >"$out/load-counted-$load.txt"
  callgrind_control -i off "$server_pid" >/dev/null
  callgrind_control -d "$server_pid" >/dev/null
  stop_server
  {
    echo "# callgrind, $load load: $(grep -E '^requests:' "$out/load-counted-$load.txt")"
    f="$out/callgrind-$load.out.1"
    callgrind_annotate --inclusive=no "$f" 2>/dev/null | head -60
    echo
    echo "# inclusive"
    callgrind_annotate --inclusive=yes "$f" 2>/dev/null | sed -n '1,80p' | tail -60
  } >"$out/callgrind-$load.txt"
  [[ -n "${PROFILE_KEEP:-}" ]] || rm -f "$out"/callgrind-"$load".out*
done

[[ " $parts " == *" heaptrack "* ]] && echo "profile: heaptrack" >&2
[[ " $parts " == *" heaptrack "* ]] && for load in "${loads[@]}"; do
  rm -f "$out"/heaptrack-"$load".*
  start_server heaptrack -o "$out/heaptrack-$load" "$probe" "$port" 1
  load_counted "$load" >"$out/load-heap-$load.txt"
  stop_server
  f=$(ls -t "$out"/heaptrack-"$load".* | grep -v '\.txt$' | head -1)
  {
    echo "# heaptrack, $load load: $(grep -E '^requests:' "$out/load-heap-$load.txt")"
    heaptrack_print -f "$f" -s 6 -a 1 -p 0 -l 0 -T 0 -n 12 2>/dev/null | grep -v '^ *in /' | cut -c1-240
  } >"$out/heaptrack-$load.txt"
  rm -f "$f"
done
echo "profile: reports in $out" >&2
