#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (in build/fuzz) and runs each
# on its seed corpus. Exits non-zero when a target crashes or breaks one of its
# invariants; the input that did it is left in build/fuzz/artifacts/.
#   scripts/fuzz.sh --short          a few seconds per target (the test command's run)
#   scripts/fuzz.sh --seconds N      N seconds per target
#   scripts/fuzz.sh --runs N         N executions per target
#   scripts/fuzz.sh ... TARGET...    only the named targets (e.g. http1_fuzzer)
# New inputs found go to build/fuzz/work/<target>, never into the seed corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
limit=(-max_total_time=5)
targets=()
while (($#)); do
  case "$1" in
    --short) limit=(-max_total_time=5) ;;
    --seconds) limit=(-max_total_time="$2"); shift ;;
    --runs) limit=(-runs="$2"); shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
((${#targets[@]})) || targets=(start_body_fuzzer media_type_fuzzer http1_fuzzer http2_fuzzer)

echo "=== fuzz: build"
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}" >/dev/null

mkdir -p "$build/artifacts"
status=0
summary=()
for target in "${targets[@]}"; do
  name="${target%_fuzzer}"
  work="$build/work/$name"
  mkdir -p "$work"
  args=("${limit[@]}" -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$name-")
  [[ -f "$root/fuzz/$name.dict" ]] && args+=(-dict="$root/fuzz/$name.dict")
  log="$build/$name.log"
  echo "=== fuzz: $target ${limit[*]}"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/$target" "${args[@]}" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 40 "$log"
  fi
  execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1 || true)"
  seconds="$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}' | tail -1 || true)"
  cov="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)"
  corpus="$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 || true)"
  summary+=("$(printf '%-20s %-6s execs=%s seconds=%s %s %s' "$target" "$result" "${execs:-?}" "${seconds:-?}" "${cov:-}" "${corpus:-}")")
done

echo "=== fuzz: summary"
printf '%s\n' "${summary[@]}"
exit "$status"
