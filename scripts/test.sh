#!/usr/bin/env bash
# Builds Palisor and runs every test: the unit tests of the release build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the end-to-end tests (over HTTP and in
# headless Chromium) of the release build against a real, private CrowdSec engine.
#   scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -LE no-asan

scripts/e2e.sh
