#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang, ASan + UBSan) and runs each for a
# bounded time, starting from its seed corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh                 every target, 30 s each
#   scripts/fuzz.sh 120             every target, 120 s each
#   FUZZ_SECONDS=300 scripts/fuzz.sh path request
# New inputs go to build/fuzz/corpus/<name>/ (the checked-in seeds stay as they are); a crash
# leaves its input as build/fuzz/artifacts/<name>/crash-*: copy it into fuzz/corpus/<name>/ once
# fixed, so that the ordinary tests replay it. Exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in build/fuzz/fuzz/*/fuzz_*; do
    [ -x "$program" ] && targets+=("$(basename "$program" | sed 's/^fuzz_//')")
  done
fi

failed=()
for name in "${targets[@]}"; do
  program=$(ls build/fuzz/fuzz/*/fuzz_"$name" 2>/dev/null | head -n1 || true)
  if [ -z "$program" ]; then
    echo "fuzz: no program fuzz_$name" >&2
    failed+=("$name")
    continue
  fi
  work=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$name
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "== fuzz_$name for ${seconds}s"
  # The hard timeout is a guard only: libFuzzer stops itself after -max_total_time.
  if timeout --kill-after=10 $((seconds + 60)) "$program" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "${seeds[@]}" >"$artifacts/log.txt" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$artifacts/log.txt" || true
  else
    echo "fuzz_$name FAILED; see $artifacts/log.txt" >&2
    grep -E 'check failed|ERROR:|SUMMARY:|runtime error' "$artifacts/log.txt" | head -n 5 >&2 || true
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
