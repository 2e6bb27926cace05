#!/usr/bin/env bash
# WireGuard throughput and round-trip time: our device (holvane-wg, with
# segmentation offload and without) and wireguard-go on the two ends of the
# same kind of veth pair between two network namespaces, each alone and
# mixed both ways, in one run. TCP throughput and retransmissions with
# iperf3 from A to B and back, round-trip time with ping through the tunnel
# and over the bare veth link, and the CPU time both devices spent per GB
# moved. Needs root. Prints the figures and the ratios of ours to
# wireguard-go's pair and to ours without offload.
set -uo pipefail

secs=${WG_BENCH_SECONDS:-10}
id=$$
nsA=hvbA$id nsB=hvbB$id
namespaces="$nsA $nsB"
. "$(dirname "$0")/lib/wireguard.sh"
need "wireguard bench" "$ours" /usr/bin/wireguard-go /usr/bin/wg /usr/bin/iperf3 /usr/bin/ping

# setup IMPL_A IMPL_B: two namespaces, veth, one tunnel interface per side.
setup() {
  local implA=$1 implB=$2
  ip netns add "$nsA" && ip netns add "$nsB"
  ip -n "$nsA" link set lo up && ip -n "$nsB" link set lo up
  ip link add hvbva$id netns "$nsA" type veth peer name hvbvb$id netns "$nsB"
  ip -n "$nsA" addr add 172.30.0.1/24 dev hvbva$id && ip -n "$nsA" link set hvbva$id up
  ip -n "$nsB" addr add 172.30.0.2/24 dev hvbvb$id && ip -n "$nsB" link set hvbvb$id up
  wg genkey >"$work/a.key" && wg pubkey <"$work/a.key" >"$work/a.pub"
  wg genkey >"$work/b.key" && wg pubkey <"$work/b.key" >"$work/b.pub"
  local side ns ifname impl
  for side in a b; do
    if [ $side = a ]; then ns=$nsA impl=$implA; else ns=$nsB impl=$implB; fi
    ifname=hvb$side$id
    if [ "$impl" = ours ]; then
      ip netns exec "$ns" "$ours" "$ifname" 2>"$work/$side.log" &
    elif [ "$impl" = ours-nooffload ]; then
      ip netns exec "$ns" env HOLVANE_OFFLOAD_OFF=all "$ours" "$ifname" 2>"$work/$side.log" &
    else
      ip netns exec "$ns" env LOG_LEVEL=error /usr/bin/wireguard-go -f "$ifname" >"$work/$side.log" 2>&1 &
    fi
    pids+=($!)
    wait_socket "$ifname" || return 1
  done
  ip netns exec "$nsA" wg set hvba$id private-key "$work/a.key" listen-port 51820 \
    peer "$(cat "$work/b.pub")" allowed-ips 10.88.0.2/32 endpoint 172.30.0.2:51820
  ip netns exec "$nsB" wg set hvbb$id private-key "$work/b.key" listen-port 51820 \
    peer "$(cat "$work/a.pub")" allowed-ips 10.88.0.1/32 endpoint 172.30.0.1:51820
  ip -n "$nsA" addr add 10.88.0.1/24 dev hvba$id && ip -n "$nsA" link set hvba$id mtu 1280 up
  ip -n "$nsB" addr add 10.88.0.2/24 dev hvbb$id && ip -n "$nsB" link set hvbb$id mtu 1280 up
  ip netns exec "$nsA" ping -c 3 -i 0.2 -w 20 -q 10.88.0.2 >/dev/null || { echo "wireguard bench: $implA/$implB tunnel does not come up"; return 1; }
}

# Average RTT in ms of 200 pings at 10 ms intervals.
rtt() {
  ip netns exec "$nsA" ping -c 200 -i 0.01 -q "$1" | awk -F'/' '/^rtt/ { print $5 }'
}

# Receiver-side TCP throughput in Mbit/s and the sender's retransmissions,
# A to B (or B to A with -R): "MBITS RETRANSMITS".
throughput() {
  ip netns exec "$nsB" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.5
  local out
  out=$(ip netns exec "$nsA" timeout $((secs + 20)) iperf3 -c 10.88.0.2 -p 5201 -t "$secs" -f m "$@" 2>&1)
  wait $srv 2>/dev/null
  awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i+1) == "Mbits/sec") v = $i }
       /sender/ { r = $(NF-1) }
       END { print v + 0, r + 0 }' <<<"$out"
}

# CPU seconds (user and system) the devices of this pairing have used.
cpu() {
  local total=0 p
  for p in "${pids[@]}"; do
    total=$(awk -v t="$total" -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", t + ($14 + $15) / hz }' "/proc/$p/stat" 2>/dev/null || echo "$total")
  done
  echo "$total"
}

pairs="ours:ours ours-nooffload:ours-nooffload wireguard-go:wireguard-go ours:wireguard-go wireguard-go:ours"
declare -A up upr down downr lat base cpugb
for pair in $pairs; do
  a=${pair%%:*} b=${pair##*:}
  setup "$a" "$b" || { cleanup; exit 1; }
  base[$pair]=$(rtt 172.30.0.2)
  lat[$pair]=$(rtt 10.88.0.2)
  c0=$(cpu)
  read -r up[$pair] upr[$pair] <<<"$(throughput)"
  read -r down[$pair] downr[$pair] <<<"$(throughput -R)"
  cpugb[$pair]=$(awk -v c0="$c0" -v c1="$(cpu)" -v u="${up[$pair]}" -v d="${down[$pair]}" -v s="$secs" \
    'BEGIN { gb = (u + d) * s / 8 / 1000; printf "%.1f", (gb > 0 ? (c1 - c0) / gb : 0) }')
  cleanup
done

for pair in $pairs; do
  added=$(awk -v t="${lat[$pair]}" -v b="${base[$pair]}" 'BEGIN { printf "%.3f", t - b }')
  printf "%-40s A->B %6.0f Mbit/s (%6d retransmits)  B->A %6.0f Mbit/s (%6d retransmits)  rtt %s ms (veth %s ms, added %s ms)  %s CPU s/GB\n" \
    "${pair/:/ -> }" "${up[$pair]}" "${upr[$pair]}" "${down[$pair]}" "${downr[$pair]}" "${lat[$pair]}" "${base[$pair]}" "$added" "${cpugb[$pair]}"
done
go=wireguard-go:wireguard-go
plain=ours-nooffload:ours-nooffload
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
added() { awk -v t="${lat[$1]}" -v b="${base[$1]}" 'BEGIN{print t-b}'; }
echo "ratio ours/wireguard-go pair: throughput $(ratio "${up[ours:ours]}" "${up[$go]}") (reverse $(ratio "${down[ours:ours]}" "${down[$go]}")), added rtt $(ratio "$(added ours:ours)" "$(added $go)"), CPU per GB $(ratio "${cpugb[ours:ours]}" "${cpugb[$go]}")"
echo "ratio ours/ours without offload: throughput $(ratio "${up[ours:ours]}" "${up[$plain]}") (reverse $(ratio "${down[ours:ours]}" "${down[$plain]}")), added rtt $(ratio "$(added ours:ours)" "$(added $plain)"), CPU per GB $(ratio "${cpugb[ours:ours]}" "${cpugb[$plain]}")"
# Ours sends to wireguard-go from A in the third pairing and from B in the
# fourth; each is set beside wireguard-go's pair in the same direction.
mixed() {
  echo "$1: throughput $(ratio "$2" "$3") (retransmits $(ratio "$4" "$5"))"
}
echo "ratio mixed/wireguard-go pair: $(mixed "ours->wireguard-go A->B" "${up[ours:wireguard-go]}" "${up[$go]}" "${upr[ours:wireguard-go]}" "${upr[$go]}"), $(mixed "B->A" "${down[wireguard-go:ours]}" "${down[$go]}" "${downr[wireguard-go:ours]}" "${downr[$go]}")"
echo "ratio mixed/wireguard-go pair: $(mixed "wireguard-go->ours A->B" "${up[wireguard-go:ours]}" "${up[$go]}" "${upr[wireguard-go:ours]}" "${upr[$go]}"), $(mixed "B->A" "${down[ours:wireguard-go]}" "${down[$go]}" "${downr[ours:wireguard-go]}" "${downr[$go]}")"
