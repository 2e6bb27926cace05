#!/usr/bin/env bash
# Two real daemons meshed over the relay in the mesh lab: the time from
# entering the network to the first ping reply, and the relayed round trip
# (beside 30-derp's relay pair without daemons). Needs root.
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-mesh-bench"
daemon="$root/$release/daemon/cmd/holvaned/holvaned"

[ -x "$bench" ] || { echo "mesh bench: $bench is missing"; exit 1; }
"$bench" -holvaned "$daemon" -runs "${MESH_BENCH_RUNS:-3}"
