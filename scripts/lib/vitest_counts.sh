# Sourced by the suites that run Vitest: vitest_count <report.json> <status>
# adds one run's counts from its JSON report to $passed and $failed; a run
# that failed without a failed test (a file that did not load, a crash)
# counts as one failure.
vitest_count() {
  local report=$1 status=$2 counts p f
  counts=$(node -e '
    try {
      const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      console.log(`${r.numPassedTests} ${r.numFailedTests}`);
    } catch { console.log("0 0"); }' "$report")
  read -r p f <<<"$counts"
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p))
  failed=$((failed + f))
}
