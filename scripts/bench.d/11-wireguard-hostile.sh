#!/usr/bin/env bash
# WireGuard under hostile traffic, our device (holvane-wg) beside
# wireguard-go in the same run: a third namespace floods the device B with
# each kind of holvane-wg-flood while A sends to it through the tunnel.
# Prints B's resident memory idle, during the transfer, at its peak during
# the flood and 5 s after, the transfer's slowest second during the flood,
# whether B kept A's endpoint, and the time an honest first handshake takes
# while B is flooded with initiations that carry a valid mac1.
# Needs root. WG_FLOOD_SECONDS sets each flood's length (default 5).
set -uo pipefail

secs=${WG_FLOOD_SECONDS:-5}
kinds="junk init-bad-mac1 init-good-mac1 data-random data-real-index replay"
id=$$
nsA=hvhA$id nsB=hvhB$id nsC=hvhC$id
namespaces="$nsA $nsB $nsC"
. "$(dirname "$0")/lib/wireguard.sh"
need "wireguard hostile bench" "$ours" "$flood" /usr/bin/wireguard-go /usr/bin/wg /usr/bin/iperf3 /usr/bin/ping

# start SIDE IMPL: the side's device; its pid in pid_SIDE.
start() {
  local side=$1 impl=$2 ns
  if [ "$side" = a ]; then ns=$nsA; else ns=$nsB; fi
  if [ "$impl" = ours ]; then
    ip netns exec "$ns" "$ours" hvh$side$id 2>"$work/$side.log" &
  else
    ip netns exec "$ns" env LOG_LEVEL=error /usr/bin/wireguard-go -f hvh$side$id >"$work/$side.log" 2>&1 &
  fi
  pids+=($!)
  eval "pid_$side=$!"
  wait_socket hvh$side$id
}

# configure SIDE: keys, port, the other side as its peer, the interface up.
configure() {
  local side=$1 ns other addr peeraddr tun
  if [ "$side" = a ]; then ns=$nsA other=b addr=172.30.0.1 peeraddr=172.30.0.2 tun=10.88.0.1
  else ns=$nsB other=a addr=172.30.0.2 peeraddr=172.30.0.1 tun=10.88.0.2; fi
  ip netns exec "$ns" wg set hvh$side$id private-key "$work/$side.key" listen-port 51820 \
    peer "$(cat "$work/$other.pub")" allowed-ips "${peeraddr/172.30.0/10.88.0}/32" endpoint "$peeraddr:51820"
  ip -n "$ns" addr add "$tun/24" dev hvh$side$id 2>/dev/null
  ip -n "$ns" link set hvh$side$id mtu 1280 up
}

# setup: A and B on one link, the flooder C on another link to B.
setup() {
  for ns in "$nsA" "$nsB" "$nsC"; do ip netns add "$ns" && ip -n "$ns" link set lo up; done
  ip link add hvhva$id netns "$nsA" type veth peer name hvhvb$id netns "$nsB"
  ip link add hvhvc$id netns "$nsC" type veth peer name hvhvd$id netns "$nsB"
  ip -n "$nsA" addr add 172.30.0.1/24 dev hvhva$id && ip -n "$nsA" link set hvhva$id up
  ip -n "$nsB" addr add 172.30.0.2/24 dev hvhvb$id && ip -n "$nsB" link set hvhvb$id up
  ip -n "$nsC" addr add 172.31.0.3/24 dev hvhvc$id && ip -n "$nsC" link set hvhvc$id up
  ip -n "$nsB" addr add 172.31.0.2/24 dev hvhvd$id && ip -n "$nsB" link set hvhvd$id up
  for side in a b; do wg genkey >"$work/$side.key" && wg pubkey <"$work/$side.key" >"$work/$side.pub"; done
}

rss() { awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null; }

# flood_run IMPL KIND: A and B both IMPL; prints one line of figures.
flood_run() {
  local impl=$1 kind=$2
  setup && start a "$impl" && start b "$impl" || return 1
  configure a && configure b
  ip netns exec "$nsA" ping -c 3 -i 0.2 -w 20 -q 10.88.0.2 >/dev/null || { echo "$impl: tunnel does not come up"; return 1; }
  local idle peak after
  idle=$(rss "$pid_b")
  ip netns exec "$nsB" timeout $((secs + 30)) iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  ip netns exec "$nsA" timeout $((secs + 30)) iperf3 -c 10.88.0.2 -p 5201 -t $((secs + 3)) -i 1 -f m >"$work/cli.txt" 2>&1 &
  local cli=$!
  local pkt
  pkt=$(ip netns exec "$nsB" "$flood" -capture hvhvb$id -port 51820)
  local during
  during=$(rss "$pid_b")
  ip netns exec "$nsC" "$flood" -target 172.31.0.2:51820 -kind "$kind" -seconds "$secs" -count 100000000 \
    -peer-key "$(base64 -d <"$work/b.pub" | od -An -tx1 | tr -d ' \n')" -packet "$pkt" >"$work/flood.txt" 2>&1 &
  local fl=$!
  peak=$during
  while kill -0 $fl 2>/dev/null; do
    local r; r=$(rss "$pid_b"); [ -n "$r" ] && [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.2
  done
  wait $fl
  sleep 5
  after=$(rss "$pid_b")
  wait $cli; wait $srv 2>/dev/null
  # The transfer's seconds that lay wholly inside the flood (it started ~1 s in).
  local slowest
  slowest=$(awk '/sec/ && /Mbits\/sec/ && !/receiver|sender/ { n++; for (i = 1; i < NF; i++) if ($(i+1) == "Mbits/sec") v[n] = $i }
    END { m = -1; for (i = 3; i <= n - 1 && i <= '"$secs"' + 1; i++) if (m < 0 || v[i] < m) m = v[i]; print (m < 0 ? 0 : m) }' "$work/cli.txt")
  local ep kept=no
  ep=$(ip netns exec "$nsB" wg show hvhb$id endpoints | cut -f2)
  [ "$ep" = "172.30.0.1:51820" ] && kept=yes
  printf "%-13s %-16s idle %4s MiB  transfer %4s MiB  flood peak %4s MiB  5 s after %4s MiB  slowest second %5.0f Mbit/s  endpoint kept %s  (%s)\n" \
    "$impl" "$kind" "$idle" "$during" "$peak" "$after" "$slowest" "$kept" "$(tr -d '\n' <"$work/flood.txt")"
  cleanup
}

# handshake_run IMPL: B flooded with valid-mac1 initiations; seconds from A's
# configuration to its first ping answered (the first handshake).
handshake_run() {
  local impl=$1
  setup && start a "$impl" && start b "$impl" || return 1
  configure b
  ip netns exec "$nsC" "$flood" -target 172.31.0.2:51820 -kind init-good-mac1 -seconds 20 -count 100000000 \
    -peer-key "$(base64 -d <"$work/b.pub" | od -An -tx1 | tr -d ' \n')" >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  local t0 t1
  t0=$(date +%s.%N)
  configure a
  ip netns exec "$nsA" ping -c 1 -i 0.05 -w 19 -q 10.88.0.2 >/dev/null
  t1=$(date +%s.%N)
  printf "%-13s first handshake while flooded with valid-mac1 initiations: %s s\n" "$impl" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
  cleanup
}

for kind in $kinds; do
  for impl in ours wireguard-go; do flood_run "$impl" "$kind" || cleanup; done
done
for impl in ours wireguard-go; do handshake_run "$impl" || cleanup; done
