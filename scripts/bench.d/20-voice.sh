#!/usr/bin/env bash
# Voice engine: CPU per 20 ms frame to encode+seal and to open+decode, and
# the one-way delay from capture callback to playback buffer between two
# engines on loopback. VOICE_BENCH_FRAMES sets the length (default 500 = 10 s).
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-voice-bench"
[ -x "$bench" ] || { echo "voice bench: $bench is missing"; exit 1; }

"$bench" "${VOICE_BENCH_FRAMES:-500}"
