#!/usr/bin/env bash
# Builds Palisor and runs every test: the unit tests of the release build (they replay the fuzz
# corpora too), the Debian package of that build installed, used and purged (as root only), the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the tests that run things
# concurrently under ThreadSanitizer, then the end-to-end tests (over HTTP and in headless
# Chromium) of the release build against a real, private CrowdSec engine.
#   scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all
jobs=$(nproc)

scripts/format.sh --check

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
# Skips, saying why, when not root or without dpkg's tools.
scripts/package-test.sh

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -LE no-asan

# ThreadSanitizer: only the tests that exercise concurrency (the shared Local API client and its
# re-login, concurrent cscli runs, the server under parallel requests and sign-ins, its connection
# budget, shutdown and TLS, the pool of password checks, the engine snapshot and the engine gate),
# and only their programs are built. Any report fails its test.
tsan_targets=(lapi_test cli_test server_test hostile_client_test tls_test concurrency_test engine_fault_test
  task_pool_test snapshot_test engine_gate_test)
tsan_tests='Concurren|TokenLock|ServerTest|HostileClients|TlsServer|EndlessUnauthorized|Cancel|TaskPool|Snapshot\.|EngineGate'
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -j "$jobs" -R "$tsan_tests" --output-on-failure

scripts/e2e.sh
