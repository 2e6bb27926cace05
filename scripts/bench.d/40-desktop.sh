#!/usr/bin/env bash
# The desktop application's start-up: holvane-desktop (release, with the
# stand-in bridge answering signed-out, kept running and reached through a
# small relay as its bridge child) beside a bare WebKitGTK program,
# 10 starts each, cold and warm, on an Xvfb display with openbox of its own:
# time to a visible window, time to the first interactive screen, resident
# memory, and the ratios. DESKTOP_BENCH_STARTS sets the number of starts;
# DESKTOP_BENCH_BEFORE names another build of holvane-desktop (an earlier
# commit's) to measure beside this one in the same run.
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-desktop-startup-bench"
bare="$root/$release/bench/holvane-bare-webview"
relay="$root/$release/bench/holvane-bench-bridge-relay"
desktop="$root/$release/desktop-shell/holvane-desktop"
bridge="$root/desktop-web/tests/desktop/fake-bridge.mjs"

for f in "$bench" "$bare" "$relay" "$desktop"; do
  [ -x "$f" ] || { echo "desktop bench: $f is missing"; exit 1; }
done
for tool in Xvfb openbox xprop node; do
  command -v "$tool" >/dev/null || { echo "desktop bench: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
source "$root/scripts/lib/x_display.sh"
start_x_display || exit 1
trap stop_x_display EXIT
# No GPU here: software compositing would spend a core of its own.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
before=()
if [ -n "${DESKTOP_BENCH_BEFORE:-}" ]; then before=(-before "$DESKTOP_BENCH_BEFORE"); fi
"$bench" -bare "$bare" -desktop "$desktop" -bridge "$bridge" -relay "$relay" -starts "${DESKTOP_BENCH_STARTS:-10}" "${before[@]}"
