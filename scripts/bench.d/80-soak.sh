#!/usr/bin/env bash
# One daemon in a network of five peers in the mesh lab, through at least
# 10,000 mesh polls with their reports, 1,000 path changes (forced relay,
# ICE retry back to direct), 500 voice joins and leaves and 100 disconnects
# and connects, at the daemon's lab speed-up: its threads, descriptors,
# VmSize, VmRSS and log bytes every 1,000 events beside a peer's, and
# GetStatus at the start and the end. SOAK_ARGS adds options of
# holvane-soak-bench (smaller counts for a quick look). Needs root and
# pulseaudio.
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-soak-bench"
daemon="$root/$release/daemon/cmd/holvaned/holvaned"

for f in "$bench" "$daemon"; do
  [ -x "$f" ] || { echo "soak bench: $f is missing"; exit 1; }
done
# shellcheck disable=SC2086
"$bench" -holvaned "$daemon" ${SOAK_ARGS:-}
