#!/usr/bin/env bash
# The desktop application in a real window: the sanitizer build of
# holvane-desktop under Xvfb and openbox, driven by WebKitWebDriver
# (desktop-web/tests/desktop, see its README.md). One test file at a time,
# each with a display of its own. Prints the runner's output, a
# "desktop: N passed, N failed" line and "RESULT <passed> <failed>".
set -uo pipefail
root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root/desktop-web" || { echo "RESULT 0 1"; exit 0; }
source "$root/scripts/lib/vitest_counts.sh"

export ASAN_DIR=${ASAN_DIR:-build/asan}
bin="$root/$ASAN_DIR/desktop-shell/holvane-desktop"
if [ ! -x "$bin" ]; then echo "desktop: $bin is not built"; echo "RESULT 0 1"; exit 0; fi
for tool in Xvfb openbox xdotool xprop xwininfo xclip WebKitWebDriver desktop-file-validate; do
  if ! command -v "$tool" >/dev/null; then echo "desktop: $tool is missing (scripts/setup.sh installs it)"; echo "RESULT 0 1"; exit 0; fi
done

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
passed=0
failed=0
for file in tests/desktop/*.test.ts; do
  name=$(basename "$file" .test.ts)
  echo "-- $file"
  npx vitest run --config vitest.desktop.config.ts "$file" --reporter=default --reporter=json \
    --outputFile.json="$reports/$name.json"
  vitest_count "$reports/$name.json" $?
done

echo "desktop: $passed passed, $failed failed"
echo "RESULT $passed $failed"
