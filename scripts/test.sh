#!/usr/bin/env bash
# Runs every test: the native build (plain, under ASan+UBSan and under
# ThreadSanitizer), the Windows build under Wine, and the short fuzzing runs,
# after the set-up if anything is missing (that part needs root; once done, any
# user can run the tests). Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh --check >/dev/null || bash scripts/setup.sh
source scripts/wine-env.sh
orvane_wine_start

jobs="$(nproc)"
status=0
# The suites bind 127.0.0.1:47890 and share the Wine prefix: one suite at a time
# on this machine, whoever runs it. -o: nothing the suite leaves running, such
# as a persistent wineserver, keeps the lock.
lock="${TMPDIR:-/tmp}/orvane-47890.lock"
run_preset() {
  local preset="$1"
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  flock -o "$lock" ctest --preset "$preset" || status=1
}

run_preset native
run_preset asan
run_preset tsan
run_preset windows

if [[ -x scripts/fuzz.sh ]]; then
  echo "=== fuzzing (short runs)"
  bash scripts/fuzz.sh --short || status=1
fi

if ((status == 0)); then echo "all test suites passed"; else echo "some test suites failed"; fi
exit "$status"
