#!/usr/bin/env bash
# Relayed WireGuard: throughput and round-trip time between two of our
# devices whose only path is the test relay, in network namespaces joined
# by veth pairs like the WireGuard benchmark's (compare with its direct UDP
# figures). Once with the relay over TLS, as real relays serve, and once
# over plain HTTP. Needs root, iperf3 and ping.
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bench="$root/$release/bench/holvane-derp-bench"
secs=${DERP_BENCH_SECONDS:-${WG_BENCH_SECONDS:-10}}

[ -x "$bench" ] || { echo "derp bench: $bench is missing"; exit 1; }
status=0
"$bench" -seconds "$secs" || status=1
"$bench" -seconds "$secs" -plain || status=1
exit $status
