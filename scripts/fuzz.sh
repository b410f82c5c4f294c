#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, the "fuzz" preset) and runs each for a bounded time on a
# copy of its seed corpus in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
for binary in build/fuzz/fuzz/*/fuzz_*; do
  [ -x "$binary" ] || continue
  name="$(basename "$binary")"
  target="${name#fuzz_}"
  work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  [ -d "fuzz/corpus/$target" ] && cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  echo "fuzz.sh: running $name for ${seconds}s"
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$work"
done
