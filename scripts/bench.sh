#!/usr/bin/env bash
# Runs every benchmark in scripts/bench.d against the optimised build and
# prints its figures. Benchmarks measure; they never pass or fail on speed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export HOLVANE_ROOT=$(cd "$here/.." && pwd)
export RELEASE_DIR=${RELEASE_DIR:-build/release}
status=0
for b in "$here"/bench.d/*.sh; do
  [ -e "$b" ] || continue
  echo "== $(basename "$b" .sh)"
  bash "$b" || status=1
done
exit $status
