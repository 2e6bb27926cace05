#!/usr/bin/env bash
# Room files through the desktop bridge, over HTTPS on loopback against
# holvane-standin's service API and file storage: files.upload of a 256 MiB
# file beside curl -T of the same file to the storage's upload route, and
# files.download of a 256 MiB room file beside curl -o of its storage
# address, in the same run. Prints MB/s of each, the ratio, and the
# bridge's peak resident memory (its bodies stream, never held whole).
# FILES_BENCH_MIB sets the size, FILES_BENCH_ROUNDS the rounds (best kept).
set -uo pipefail

root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${RELEASE_DIR:-build/release}
bridge="$root/$release/daemon/cmd/holvane-desktop-bridge/holvane-desktop-bridge"
standin="$root/$release/testsupport/standin/holvane-standin"
mib=${FILES_BENCH_MIB:-256}
rounds=${FILES_BENCH_ROUNDS:-2}
size=$((mib << 20))

for tool in "$bridge" "$standin" /usr/bin/curl /usr/bin/python3; do
  [ -x "$tool" ] || { echo "bridge files bench: $tool is missing"; exit 1; }
done

work=$(mktemp -d)
standin_pid=
cleanup() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null
    wait "$standin_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/script.json" <<EOF
{"devices": [{"user": "user-1", "device_token": "hv_bench"}],
 "lobbies": [{"name": "Bench", "rooms": [{"name": "files", "type": "text",
   "files": [{"name": "big.bin", "size_bytes": $size}]}]}]}
EOF
"$standin" -script "$work/script.json" -ca-file "$work/ca.pem" -ready-file "$work/ready.json" \
  >/dev/null 2>"$work/standin.log" &
standin_pid=$!
for _ in $(seq 1 300); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
[ -s "$work/ready.json" ] || { echo "bridge files bench: holvane-standin did not start"; cat "$work/standin.log"; exit 1; }
ready() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/ready.json" "$1"; }
control=$(ready control_url)
service=$(ready service_url)
room=room-1 file=file-1
# The stand-in's default user, for curl's calls to the service.
bearer="Authorization: Bearer user-access-token"

mkdir -p "$work/state/holvane" "$work/config" "$work/home/Downloads"
echo hv_bench >"$work/state/holvane/device.token"
bridge_env=(env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_STATE_HOME="$work/state"
  XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" SSL_CERT_FILE="$work/ca.pem"
  HOLVANE_CONTROL_URL="$control" HOLVANE_SERVICE_URL="$service" HOLVANE_DAEMON_SOCKET="$work/no-daemon.sock")
curl_=(curl -sS --fail --cacert "$work/ca.pem")

# measure OUT CMD...: runs CMD with its output in OUT; prints its wall time
# in seconds and its peak resident memory in KiB.
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
out = open(sys.argv[1], "w")
start = time.monotonic()
p = subprocess.Popen(sys.argv[2:], stdout=out)
_, status, usage = os.wait4(p.pid, 0)
print("%.3f %d %d" % (time.monotonic() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status)))
PY
}

# The device token traded once, so the bridge holds an access token.
"${bridge_env[@]}" "$bridge" -once '{"id":"0","method":"lobbies.list"}' | grep -q '"result"' ||
  { echo "bridge files bench: the bridge did not sign in"; exit 1; }

head -c "$size" /dev/urandom >"$work/upload.bin"

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
up_bridge= up_curl= down_bridge= down_curl= rss_up=0 rss_down=0
for round in $(seq 1 "$rounds"); do
  # Upload: the bridge, then curl to an upload address the service hands out.
  read -r secs rss code < <(measure "$work/up.out" "${bridge_env[@]}" "$bridge" -once \
    "{\"id\":\"u$round\",\"method\":\"files.upload\",\"params\":{\"room_id\":\"$room\",\"path\":\"$work/upload.bin\"}}")
  grep -q "\"size_bytes\":$size" "$work/up.out" || { echo "bridge files bench: upload failed: $(cat "$work/up.out")"; exit 1; }
  up_bridge=$(best "$up_bridge" "$secs")
  [ "$rss" -gt "$rss_up" ] && rss_up=$rss

  start=$("${curl_[@]}" -H "$bearer" -H "Content-Type: application/json" \
    -d "{\"filename\":\"curl.bin\",\"mime_type\":\"application/octet-stream\",\"size_bytes\":$size}" \
    "$service/api/rooms/$room/files") || { echo "bridge files bench: the service refused curl's upload"; exit 1; }
  url=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["upload_url"])' "$start")
  read -r secs _ code < <(measure /dev/null "${curl_[@]}" -o /dev/null -T "$work/upload.bin" \
    -H "Content-Type: application/octet-stream" "$url")
  [ "$code" = 0 ] || { echo "bridge files bench: curl -T failed"; exit 1; }
  up_curl=$(best "$up_curl" "$secs")

  # Download: the bridge into Downloads, then curl from the storage address.
  read -r secs rss code < <(measure "$work/down.out" "${bridge_env[@]}" "$bridge" -once \
    "{\"id\":\"d$round\",\"method\":\"files.download\",\"params\":{\"room_id\":\"$room\",\"file_id\":\"$file\",\"filename\":\"big.bin\"}}")
  saved="$work/home/Downloads/big.bin"
  grep -q '"saved_path"' "$work/down.out" && [ "$(stat -c %s "$saved")" = "$size" ] ||
    { echo "bridge files bench: download failed: $(cat "$work/down.out")"; exit 1; }
  down_bridge=$(best "$down_bridge" "$secs")
  [ "$rss" -gt "$rss_down" ] && rss_down=$rss

  redirect=$("${curl_[@]}" -H "$bearer" "$service/api/rooms/$room/files/$file/download")
  url=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["url"])' "$redirect")
  read -r secs _ code < <(measure /dev/null "${curl_[@]}" -o "$work/curl.bin" "$url")
  [ "$code" = 0 ] || { echo "bridge files bench: curl -o failed"; exit 1; }
  cmp -s "$saved" "$work/curl.bin" || { echo "bridge files bench: the two downloads differ"; exit 1; }
  down_curl=$(best "$down_curl" "$secs")
  rm -f "$saved" "$work/curl.bin"
done

awk -v n="$size" -v ub="$up_bridge" -v uc="$up_curl" -v db="$down_bridge" -v dc="$down_curl" \
  -v ru="$rss_up" -v rd="$rss_down" -v mib="$mib" 'BEGIN {
  printf "files.upload   %d MiB: bridge %7.1f MB/s   curl -T %7.1f MB/s   ratio %.2f\n",
    mib, n / ub / 1e6, n / uc / 1e6, uc / ub
  printf "files.download %d MiB: bridge %7.1f MB/s   curl -o %7.1f MB/s   ratio %.2f\n",
    mib, n / db / 1e6, n / dc / 1e6, dc / db
  printf "bridge peak RSS: upload %.1f MiB, download %.1f MiB\n", ru / 1024, rd / 1024
}'
