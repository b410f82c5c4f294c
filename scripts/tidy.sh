#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every source file of src/ (the headers they
# include with them), in parallel, from the compile database of the release build. Fails on any
# warning.
#   scripts/tidy.sh                 every file of src/, one job per core
#   TIDY_JOBS=2 scripts/tidy.sh     at most two at a time
#   scripts/tidy.sh src/http/       only the files whose path matches (regular expressions)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TIDY_JOBS:-$(nproc)}
root=$PWD

# Configuring is enough: the files of src/ include no generated header but build_info.h, which
# sits in the source tree.
cmake --preset release >/dev/null
patterns=()
for p in "${@:-src/}"; do patterns+=("$root/$p"); done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The compile flags are GCC's, -Werror among them: a warning of clang's own (outside the checks)
# stays a warning, which the checks' filter then drops.
started=$SECONDS
status=0
run-clang-tidy -quiet -p build/release -j "$jobs" -extra-arg=-Wno-error "${patterns[@]}" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -qE '(warning|error): ' "$log"; then
  grep -vE '^(clang-tidy|[0-9]+ warnings? generated|Suppressed|Use -header-filter|Running clang-tidy)' "$log" >&2
  echo "tidy: clang-tidy found problems (above)" >&2
  exit 1
fi
echo "tidy: no warnings ($((SECONDS - started)) s, $jobs jobs)"
