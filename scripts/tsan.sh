#!/usr/bin/env bash
# The ThreadSanitizer run (`make tsan`, not part of `make test`): builds the
# daemon, bridge, control, client, IPC, media, base, WireGuard device, relay
# and ICE tests with HOLVANE_TSAN (clang, in unity units like the sanitizer
# build) and runs them through CTest, failing on any report. The system's
# gRPC, protobuf, absl, GLib and audio libraries are not instrumented;
# cmake/tsan.supp names what of theirs is left out, with why. The namespace
# tests among them need root and skip themselves otherwise.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${TSAN_DIR:-build/tsan}
jobs=${JOBS:-$(nproc)}
targets=(holvaned_test holvaned_core_test holvaned_netns_test holvaned_account_test holvaned_mesh_test
  bridge_test bridge_service_test bridge_signin_test bridge_files_test bridge_files_slow_test bridge_contract_test
  bridge_credentials_test control_test client_test ipc_test media_test base_test
  wireguard_test derp_test derp_devices_test ice_test ice_lab_test)

cd "$root" || exit 1
start=$(date +%s)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLVANE_TSAN=ON -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON >/dev/null || exit 1
ninja -C "$dir" -j "$jobs" "${targets[@]}" || exit 1
built=$(date +%s)

# Each test's environment carries the suppressions (cmake/Holvane.cmake);
# a report makes its program exit 66 when it ends, so the test fails. Every
# process of the tests (the daemons and bridges they start too) writes its
# reports to a file of its own in tsan-reports as it makes them: any such
# file fails the run, also one of a program that a test ended by a signal.
# Only the programs built here have tests to run: the others are left out.
reports_dir="$dir/tsan-reports"
rm -rf "$reports_dir" && mkdir -p "$reports_dir"
log=$(mktemp)
(cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 1200 -E ':NOT_BUILT$') >"$log" 2>&1
status=$?
grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1
files=$(find "$reports_dir" -type f | sort)
reports=0
[ -n "$files" ] && reports=$(cat $files | grep -c 'WARNING: ThreadSanitizer')
echo "tsan: $reports reports in $(echo -n "$files" | grep -c .) processes"
if [ "$status" -ne 0 ] || [ -n "$files" ]; then
  for f in $files; do
    echo "---- $f"
    head -n 120 "$f"
  done | head -n 600
  sed -n '/^The following tests FAILED:/,$p' "$log"
  status=1
fi
rm -f "$log"
end=$(date +%s)
echo "tsan: built in $(((built - start) / 60)) min, ran in $(((end - built) / 60)) min"
exit $status
