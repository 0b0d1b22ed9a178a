#!/usr/bin/env bash
# Runs a test command with every processor busy: one CPU hog (a shell loop)
# per processor this script may run on, started before the command and
# stopped after it, whatever its outcome. Tests whose pass needs an
# interleaving must still pass here.
#   scripts/stress-tests.sh [--hogs N] COMMAND [ARGS...]
# e.g. (the end-to-end suites bind port 47890):
#   flock /tmp/orvane-47890.lock scripts/stress-tests.sh ctest --preset native -R e2e
#   flock /tmp/orvane-47890.lock scripts/stress-tests.sh ctest --preset windows -R e2e
# Exits with the command's status.
set -euo pipefail
hogs="$(nproc)"
if [[ "${1:-}" == "--hogs" ]]; then
  hogs="$2"
  shift 2
fi
(($#)) || { sed -n '2,10p' "$0" >&2; exit 2; }

pids=()
stop_hogs() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null || true
  ((${#pids[@]})) && wait "${pids[@]}" 2>/dev/null || true
  pids=()
}
trap stop_hogs EXIT INT TERM
for _ in $(seq "$hogs"); do
  bash -c 'while :; do :; done' &
  pids+=($!)
done
echo "stress-tests.sh: $hogs CPU hogs running (pids ${pids[*]}); running: $*" >&2
status=0
"$@" || status=$?
stop_hogs
echo "stress-tests.sh: the command exited with status $status" >&2
exit "$status"
