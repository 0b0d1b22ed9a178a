#!/usr/bin/env bash
# Benchmarks the control server against nginx and h2o, over a floor of its own
# (tools/http_floor.cpp), and writes bench/results/latest.md. Run after scripts/setup.sh, as root (or with sudo
# available) when the tools still need installing.
#
#   bench/run.sh [--reps N] [--duration SECONDS] [--only http,scaling,capture[,hash]] [--server-share PERCENT]
#   bench/run.sh --only start [--rounds N] [--big-rounds N]
#
# On a machine of at least 4 CPUs every server runs with one worker on CPU 0
# and each load generator gets CPUs of its own, enough that the server sets the
# rate (the table shows how busy each side was); "scaling" then runs keep-alive
# and HTTP/2 on 1, 2 and 3 workers on as many CPUs, the load on the others.
# The lead's table (about 11 minutes on 8 CPUs, binds port 47890):
#   flock /tmp/orvane-47890.lock env NO_WINE=1 bash bench/run.sh --reps 3 --duration 5
#
# --only start runs bench/start_latency.py instead: start and stop latency of
# the probe and the service against start_baseline, the same work done
# directly, natively and under Wine (it writes its own sections of
# results/latest.md; the arguments after "start" are its own).
#
# --server-share, for machines of 2 or 3 CPUs where one CPU serves every load
# generator, limits each server to PERCENT % of its CPU (a cgroup bandwidth
# limit; root), so that the servers set the rates rather than the load
# generators; it runs the HTTP loads only and writes results/server-bound.md.
#
# Environment:
#   BUILD_DIR          native release build (default build/release, preset "release")
#   WINDOWS_BUILD_DIR  Windows build for the figures under Wine (default build/windows,
#                      preset "windows"); NO_WINE=1 leaves them out
#   NO_BUILD=1         use the builds as they are
#
# The release service's column binds the service's fixed port, 47890: run the
# benchmark with no test suite or service of the project running (or pass
# --no-service).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build_dir="${BUILD_DIR:-build/release}"
windows_dir="${WINDOWS_BUILD_DIR:-build/windows}"

start_only=0
if [[ "${1:-}" == --only && "${2:-}" == start ]]; then
  start_only=1
  shift 2
fi

# The load generators (wrk, h2load, ab) and the peers, from Debian; the start
# benchmark needs none of them.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
command -v nginx >/dev/null || need+=(nginx-light)
command -v h2o >/dev/null || need+=(h2o)
command -v ab >/dev/null || need+=(apache2-utils)
if ((!start_only && ${#need[@]})); then
  echo "bench: installing ${need[*]}" >&2
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  # The packages enable system-wide services on install; the benchmark starts
  # its own instances on free ports and does not need those.
fi

if [[ "${NO_BUILD:-0}" != 1 ]]; then
  if [[ "$build_dir" == build/release ]]; then
    cmake --preset release >/dev/null
  else
    cmake --preset release -B "$build_dir" >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target control_server_probe orvane_demo OrvaneHelperService start_baseline http_floor
  if [[ "${NO_WINE:-0}" != 1 ]]; then
    if [[ "$windows_dir" == build/windows ]]; then
      cmake --preset windows >/dev/null
    else
      cmake --preset windows -B "$windows_dir" >/dev/null
    fi
    windows_targets=(control_server_probe)
    ((start_only)) && windows_targets+=(orvane_demo OrvaneHelperService start_baseline service_exit_waiter)
    cmake --build "$windows_dir" -j2 --target "${windows_targets[@]}"
  fi
fi

windows_arg=()
[[ "${NO_WINE:-0}" == 1 ]] || windows_arg=(--windows-build "$windows_dir")
if ((start_only)); then
  # The trees for the large pinned program are configured and built by the script.
  no_build=()
  [[ "${NO_BUILD:-0}" != 1 ]] || no_build=(--no-build)
  exec /usr/bin/python3 "$here/bench/start_latency.py" --build "$build_dir" "${windows_arg[@]}" "${no_build[@]}" "$@"
fi
exec /usr/bin/python3 "$here/bench/bench.py" --build "$build_dir" "${windows_arg[@]}" "$@"
