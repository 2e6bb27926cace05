#!/usr/bin/env bash
# Runs every test suite in scripts/tests.d in order and ends with one line
# over all of them: "N passed, N failed".
# Each suite prints its own output and, as its last line, "RESULT <passed> <failed>".
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export HOLVANE_ROOT=$(cd "$here/.." && pwd)
export JOBS=${JOBS:-$(nproc)}
export ASAN_DIR=${ASAN_DIR:-build/asan}

passed=0
failed=0
for suite in "$here"/tests.d/*.sh; do
  name=$(basename "$suite" .sh)
  echo "== $name"
  log=$(mktemp)
  bash "$suite" 2>&1 | tee "$log"
  result=$(grep -E '^RESULT [0-9]+ [0-9]+$' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$result" ]; then
    echo "$name: the suite ended without a result"
    failed=$((failed + 1))
    continue
  fi
  read -r _ p f <<<"$result"
  passed=$((passed + p))
  failed=$((failed + f))
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
