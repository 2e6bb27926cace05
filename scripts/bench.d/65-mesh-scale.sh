#!/usr/bin/env bash
# How one daemon's cost grows with its mesh: N real daemons in the mesh lab
# (N = 2, 5, 10, 20, 40, or MESH_SCALE_SIZES), one line per N for the time
# to every pair over the relay and direct, the settled daemon's CPU,
# memory, threads and descriptors (and per peer), control-plane and
# signalling rates, IPC and bridge latencies, a ping to every peer, and the
# bridge with 64 requests in flight beside direct gRPC. Then its limit
# (-limit): one daemon at the largest network it takes (1,024 peers: the
# lab's other daemon and idle devices), at a descriptor limit of 1,024 that
# it cannot raise and at one it raises, with every peer on a relay of its
# own (holding or refusing) and its relay dials per second, and past the
# largest, beside the same daemon with one peer (MESH_SCALE_LIMIT=0 leaves
# it out). Needs root.
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-mesh-scale-bench"
daemon="$root/$release/daemon/cmd/holvaned/holvaned"
bridge="$root/$release/daemon/cmd/holvane-desktop-bridge/holvane-desktop-bridge"

for f in "$bench" "$daemon" "$bridge"; do
  [ -x "$f" ] || { echo "mesh scale bench: $f is missing"; exit 1; }
done
status=0
"$bench" -holvaned "$daemon" -bridge "$bridge" -sizes "${MESH_SCALE_SIZES:-2,5,10,20,40}" || status=1
if [ "${MESH_SCALE_LIMIT:-1}" != 0 ]; then
  "$bench" -holvaned "$daemon" -limit || status=1
fi
exit $status
