#!/usr/bin/env bash
# The desktop page: builds dist/ (unless scripts/test.sh just did) and the
# widget fixture, then runs the unit tests (Vitest) and the built-page tests (Vitest driving Debian's Chromium).
# Prints both runners' output, a "page: N passed, N failed" line, and
# "RESULT <passed> <failed>" over both.
set -uo pipefail
root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root/desktop-web" || { echo "RESULT 0 1"; exit 0; }

if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund || { echo "page: npm ci failed"; echo "RESULT 0 1"; exit 0; }
fi

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
passed=0
failed=0

# vitest_count: one runner's counts from its JSON report.
source "$root/scripts/lib/vitest_counts.sh"

built=1
# Under scripts/test.sh, dist was built as a phase of its own just before;
# this suite run alone builds it.
if [ "${HOLVANE_PAGE_BUILT:-0}" != 1 ]; then
  echo "-- building the page"
  npm run --silent build || { echo "page: the build of dist failed"; failed=$((failed + 1)); built=0; }
fi
npm run --silent build:fixture || { echo "page: the build of the widget fixture failed"; failed=$((failed + 1)); built=0; }

# The tests' own types too (the build checks only the page's sources).
npm run --silent typecheck || { echo "page: the type check failed"; failed=$((failed + 1)); }

# ESLint (with the rules of hooks) and Prettier's formatting check.
npm run --silent lint || { echo "page: the lint check failed"; failed=$((failed + 1)); }

echo "-- unit tests"
npx vitest run --reporter=default --reporter=json --outputFile.json="$reports/unit.json"
vitest_count "$reports/unit.json" $?

if [ "$built" -eq 1 ]; then
  echo "-- built-page tests (Chromium)"
  npx vitest run --config vitest.page.config.ts --reporter=default --reporter=json --outputFile.json="$reports/page.json"
  vitest_count "$reports/page.json" $?
fi

echo "page: $passed passed, $failed failed"
echo "RESULT $passed $failed"
