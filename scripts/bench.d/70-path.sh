#!/usr/bin/env bash
# Two real daemons in the mesh lab with ICE on, on the open row and behind
# endpoint-independent NATs: from entering the network to "direct" on both
# sides, and after a cut of their UDP path the time to "degraded" and to the
# first ping reply over the relay, with the replies lost. Needs root.
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-path-bench"
daemon="$root/$release/daemon/cmd/holvaned/holvaned"

[ -x "$bench" ] || { echo "path bench: $bench is missing"; exit 1; }
"$bench" -holvaned "$daemon" -runs "${PATH_BENCH_RUNS:-3}"
