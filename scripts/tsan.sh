#!/usr/bin/env bash
# The ThreadSanitizer run (`make tsan`, not part of `make test`): builds
# the WireGuard device, relay, bind and ICE manager tests with
# HOLVANE_TSAN and runs them, failing on any report. The namespace tests
# among them need root and skip themselves otherwise.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${TSAN_DIR:-build/tsan}
jobs=${JOBS:-$(nproc)}
tests=(daemon/pkg/wireguard/wireguard_test daemon/pkg/derp/derp_test daemon/pkg/derp/derp_devices_test
  daemon/pkg/ice/ice_test daemon/pkg/ice/ice_lab_test)

cd "$root" || exit 1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLVANE_TSAN=ON >/dev/null || exit 1
ninja -C "$dir" -j "$jobs" $(for t in "${tests[@]}"; do basename "$t"; done) || exit 1

export TSAN_OPTIONS="suppressions=$root/cmake/tsan.supp halt_on_error=0 exitcode=66"
status=0
for t in "${tests[@]}"; do
  log=$(mktemp)
  "$dir/$t" >"$log" 2>&1
  rc=$?
  reports=$(grep -c 'WARNING: ThreadSanitizer' "$log")
  echo "$(basename "$t"): exit $rc, $reports reports"
  if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ]; then
    grep -A40 'WARNING: ThreadSanitizer' "$log" | head -200
    grep -B2 -A12 -E '(Failure|^\[  FAILED  \])' "$log" | head -200
    status=1
  fi
  rm -f "$log"
done
exit $status
