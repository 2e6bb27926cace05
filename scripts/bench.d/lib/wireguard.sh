# Shared by the WireGuard benchmarks (sourced, never run on its own): the
# programs they need, their namespaces and processes, and their clean-up.
# Set `namespaces` (the names to remove) before sourcing.

root=${HOLVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
release=${RELEASE_DIR:-build/release}
ours="$root/$release/daemon/cmd/holvane-wg/holvane-wg"
flood="$root/$release/testsupport/holvane-wg-flood"

# need NAME PROGRAM...: root and every program, or the benchmark ends.
need() {
  local name=$1; shift
  if [ "$(id -u)" -ne 0 ]; then echo "$name: needs root"; exit 1; fi
  for tool in "$@"; do
    [ -x "$tool" ] || { echo "$name: $tool is missing"; exit 1; }
  done
}

pids=()
work=$(mktemp -d)
umask 077  # key files are private
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
  for ns in $namespaces; do ip netns del "$ns" 2>/dev/null; done
}
trap 'cleanup; rm -rf "$work"' EXIT

wait_socket() {
  for _ in $(seq 1 200); do [ -S "/var/run/wireguard/$1.sock" ] && return 0; sleep 0.05; done
  echo "no configuration socket for $1"; return 1
}
