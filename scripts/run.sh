#!/usr/bin/env bash
# Runs the service for a person to try: sets the machine up if anything is
# missing, builds the Windows service with the default digest (the demo
# program's) in a tree of its own (build/run: the run preset, so a digest pinned
# in build/windows stays as it is), installs it as
# OrvaneHelperService in the project's Wine prefix, starts it, waits until
# GET /ping answers, and prints curl lines for every route.
#
#   bash scripts/run.sh          set up, build, install and start
#   bash scripts/run.sh stop     stop the service and remove it
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
name=OrvaneHelperService
build="$root/build/run"
url=http://127.0.0.1:47890

winpath() { local p="$1"; printf 'Z:%s' "${p//\//\\}"; }

installed() { "$WINE64" sc query "$name" >/dev/null 2>&1; }

# Stops and deletes the service. Wine's service manager does not notice the
# service process ending, so the exit status comes from the process itself,
# through service_exit_waiter.
remove_service() {
  installed || return 0
  local out waiter
  out="$(mktemp)"
  if [[ -x "$build/tests/service_exit_waiter.exe" ]]; then
    "$WINE64" "$build/tests/service_exit_waiter.exe" "$name" 30000 >"$out" 2>/dev/null &
    waiter=$!
    for _ in $(seq 100); do
      grep -q '^pid ' "$out" && break
      kill -0 "$waiter" 2>/dev/null || break
      sleep 0.1
    done
  fi
  # sc reports a failure here: the service ends inside the stop control.
  "$WINE64" sc stop "$name" >/dev/null 2>&1 || true
  if [[ -n "${waiter:-}" ]]; then
    wait "$waiter" || true
    if grep -q '^exit ' "$out"; then
      echo "run: $name ended with exit status $(sed -n 's/^exit //p' "$out")"
    fi
  fi
  rm -f "$out"
  "$WINE64" sc delete "$name" >/dev/null
  echo "run: $name removed"
}

if [[ "${1:-}" == "stop" ]]; then
  source scripts/wine-env.sh
  orvane_wine_start
  remove_service
  exit 0
elif [[ $# -gt 0 ]]; then
  echo "usage: bash scripts/run.sh [stop]" >&2
  exit 2
fi

bash scripts/setup.sh --check >/dev/null || bash scripts/setup.sh
source scripts/wine-env.sh
orvane_wine_start

echo "run: building the Windows service (EXPECTED_DIGEST: the demo program's)"
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)" --target "$name" orvane_demo service_exit_waiter

remove_service
if (exec 3<>/dev/tcp/127.0.0.1/47890) 2>/dev/null; then
  echo "run: something already listens on 127.0.0.1:47890; stop it first" >&2
  exit 1
fi

"$WINE64" sc create "$name" binPath= "$(winpath "$build/$name.exe")" >/dev/null
"$WINE64" sc start "$name" >/dev/null
for _ in $(seq 600); do
  if digest="$(curl -sf --max-time 2 "$url/ping")"; then break; fi
  sleep 0.1
done
if [[ -z "${digest:-}" ]]; then
  echo "run: the service does not answer GET /ping" >&2
  exit 1
fi

demo="$(winpath "$build/orvane_demo.exe")"
body="{\"path\": \"${demo//\\/\\\\}\", \"arg\": \"line:hello;sleep:500;line:bye;wait\"}"
json="-H 'Content-Type: application/json'"
cat <<EOF

$name runs under Wine's service manager on 127.0.0.1:47890.
GET /ping answers $digest, the SHA-256 of build/run/orvane_demo.exe.

Try every route over HTTP/1.1:

  curl $url/ping
  curl $json -d '$body' $url/start
  curl $url/logs
  curl -X POST $url/stop

and the same over cleartext HTTP/2:

  curl --http2-prior-knowledge $url/ping
  curl --http2-prior-knowledge $json -d '$body' $url/start
  curl --http2-prior-knowledge $url/logs
  curl --http2-prior-knowledge -X POST $url/stop

The demo program lists what its argument can ask for:
  bash scripts/wine-run.sh build/run/orvane_demo.exe help

Stop and remove the service:

  bash scripts/run.sh stop
EOF
