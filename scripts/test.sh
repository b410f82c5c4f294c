#!/usr/bin/env bash
# Builds Palisor and runs every test: the format and clang-tidy checks, the unit tests of the
# release build (they replay the fuzz corpora too), the Debian package of that build installed,
# used and purged (as root only), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests that run things concurrently under ThreadSanitizer, then
# the end-to-end tests (over HTTP and in headless Chromium) of the release build against a real,
# private CrowdSec engine.
#   scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all
jobs=$(nproc)

# The three builds take about 10 GB (the sanitizer builds most of it); a full disk otherwise shows
# only as a compiler's "No space left on device" many minutes in.
free_kb=$(df -Pk . | awk 'NR == 2 {print $4}')
if (( free_kb < 12 * 1024 * 1024 )); then
  echo "warning: $(( free_kb / 1024 / 1024 )) GB free here; the builds and tests need about 12 GB" >&2
fi

scripts/format.sh --check
TIDY_JOBS=$jobs scripts/tidy.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
# Skips, saying why, when not root or without dpkg's tools.
scripts/package-test.sh

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# ThreadSanitizer: only the test programs that run things concurrently (labelled tsan where the
# tests are declared: the shared Local API client and its re-login, cscli runs, the server under
# parallel requests and sign-ins, its connection budget, shutdown and TLS, the pool of password
# checks, the engine snapshot and the engine gate), and only they are built. Any report fails its
# test.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

scripts/e2e.sh
