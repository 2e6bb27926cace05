#!/usr/bin/env bash
# Direct ICE paths: throughput and round-trip time between two of our
# devices over ice:// on the WireGuard benchmark's veth layout, beside our
# devices and wireguard-go over native UDP in the same run, with the
# ratios. Needs root, iperf3, ping, wireguard-go and wg.
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-ice-bench"
secs=${ICE_BENCH_SECONDS:-${WG_BENCH_SECONDS:-10}}

[ -x "$bench" ] || { echo "ice bench: $bench is missing"; exit 1; }
"$bench" -seconds "$secs"
