#!/usr/bin/env bash
# Formats the C++ sources with the checked-in .clang-format, or (--check) fails on any drift.
#   scripts/format.sh          rewrite in place
#   scripts/format.sh --check  list the files that differ and exit 1 if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--check" ]]; then
  drift=0
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then echo "format drift: $f"; drift=1; fi
  done
  exit $drift
fi
clang-format -i "${files[@]}"
