#!/usr/bin/env bash
# The C++ tests of the sanitizer build, through CTest.
set -uo pipefail
cd "$HOLVANE_ROOT/$ASAN_DIR" || { echo "RESULT 0 1"; exit 0; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$HOLVANE_ROOT/cmake/lsan.supp}

log=$(mktemp)
ctest -j "$JOBS" --output-on-failure --timeout 600 2>&1 | tee "$log"
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log")
rm -f "$log"
if [ -z "$summary" ]; then
  echo "RESULT 0 1"
  exit 0
fi
failedCount=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
# A skipped test is neither passed nor failed.
[ "$skipped" -gt 0 ] && echo "$skipped tests skipped"
echo "RESULT $((total - failedCount - skipped)) $failedCount"
