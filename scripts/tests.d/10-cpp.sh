#!/usr/bin/env bash
# The C++ tests of the sanitizer build, through CTest: one CTest test per
# GoogleTest suite (per case for the namespace labs, cmake/HolvaneTestList.cmake),
# each writing its cases' results as XML. The counts are of cases: passed,
# failed (a CTest test that failed without reporting a failed case, a crash
# or a time limit, counts as one), and skipped (neither).
set -uo pipefail
cd "$HOLVANE_ROOT/$ASAN_DIR" || { echo "RESULT 0 1"; exit 0; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$HOLVANE_ROOT/cmake/lsan.supp}

reports=test-reports
rm -rf "$reports"
log=$(mktemp)
ctest -j "$JOBS" --output-on-failure --timeout 600 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
# The CTest tests that failed, as ctest lists them at the end ("  12 - name (Failed)").
failedTests=$(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p')
rm -f "$log"
if [ -z "$summary" ]; then
  echo "cpp: ctest ended without a summary (status $status)"
  echo "RESULT 0 1"
  exit 0
fi

read -r passed failed skipped unreported < <(python3 - "$reports" "$failedTests" <<'PY'
import glob, os, sys
import xml.etree.ElementTree as ET
reports, failed_tests = sys.argv[1], [t for t in sys.argv[2].split("\n") if t]
passed = failed = skipped = 0
failures_in = {}  # report file -> its failed cases
for path in glob.glob(os.path.join(reports, "*", "*.xml")):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    failures_in[path] = 0
    for case in root.iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
            failures_in[path] += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped += 1
        elif case.get("status") == "run":
            passed += 1
# A failed CTest test whose report names no failed case (a crash, a time
# limit, a leak found at exit, a program that did not build) counts once.
unreported = []
for test in failed_tests:
    if ":" in test:
        program, suite = test.split(":", 1)
        paths = [os.path.join(reports, program, suite.replace("/", "_") + ".xml")]
    else:
        paths = glob.glob(os.path.join(reports, "*", test.replace("/", "_") + ".xml"))
    if not any(failures_in.get(p, 0) for p in paths):
        unreported.append(test)
failed += len(unreported)
print(passed, failed, skipped, ",".join(unreported) or "-")
PY
)
if [ "$unreported" != "-" ]; then echo "cpp: failed without a failed case in their report: ${unreported//,/ }"; fi
echo "cpp: $passed cases passed, $failed failed, $skipped skipped"
echo "RESULT $passed $failed"
