#!/usr/bin/env bash
# Voice mouth-to-ear: tone bursts played into daemon A's microphone and
# heard at daemon B's speaker over the relay in the mesh lab, beside two
# engines on loopback, each on PulseAudio. Needs root and pulseaudio.
# VOICE_MESH_BENCH_BURSTS sets the bursts per path (default 20).
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-voice-mesh-bench"
daemon="$root/$release/daemon/cmd/holvaned/holvaned"

[ -x "$bench" ] || { echo "voice mesh bench: $bench is missing"; exit 1; }
"$bench" -holvaned "$daemon" -bursts "${VOICE_MESH_BENCH_BURSTS:-20}"
