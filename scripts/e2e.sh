#!/usr/bin/env bash
# Runs the end-to-end tests alone: e2e/tests/*.test.mjs with node's test runner, against the
# release build (built first when missing), each file with its own engine and Palisor on free
# loopback ports. Screenshots of every page land in build/screenshots/.
#   scripts/e2e.sh [TEST FILE...]      (default: every file of e2e/tests)
set -euo pipefail
cd "$(dirname "$0")/.."

# Per test and for the whole run: bounded, far above what a 2-core machine needs.
TestTimeoutMs=300000
RunTimeoutSeconds=1500

if [[ ! -x build/release/palisor ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)"
fi
(cd e2e && npm ci --no-audit --no-fund --loglevel=error)

files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
    files=(e2e/tests/*.test.mjs)
fi
for i in "${!files[@]}"; do
    files[i]=$(realpath "${files[i]}")
done
cd e2e
exec timeout --kill-after=30 "$RunTimeoutSeconds" \
    node --test --test-concurrency=1 --test-timeout="$TestTimeoutMs" "${files[@]}"
