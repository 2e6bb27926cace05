#!/usr/bin/env bash
# The desktop bridge on its way to the daemon: the release bridge against the
# stand-in daemon on a Unix socket, beside a direct client of the same
# daemon and a line echoed by cat, in rounds of the same run (ping latency,
# throughput with 64 in flight, snapshot latency).
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-desktop-bridge-bench"
bridge="$root/$release/daemon/cmd/holvane-desktop-bridge/holvane-desktop-bridge"

for f in "$bench" "$bridge"; do
  [ -x "$f" ] || { echo "bridge bench: $f is missing"; exit 1; }
done
exec "$bench" -bridge "$bridge" -pings "${BRIDGE_BENCH_PINGS:-5000}" -rounds "${BRIDGE_BENCH_ROUNDS:-5}"
