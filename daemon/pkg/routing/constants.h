// The numbers of the configuration text and the address rules, each with
// the reason for its value.
#pragma once

#include <string_view>

namespace holvane::routing {

// Our own IPv6 tunnel address is a unique local one: the /48 route the
// tunnel takes for it then covers only private space, never a network of
// the internet, and the peers' IPv6 addresses lie in that /48.
inline constexpr std::string_view kUniqueLocalIPv6Text = "fc00::/7";

// Routes this short are the host's default, not a network it reaches: a
// VPN that takes all traffic installs two halves (0.0.0.0/1 and
// 128.0.0.0/1, ::/1 and 8000::/1) that beat the default route without
// replacing it. Counted as networks, they would leave every tunnel address
// "routed elsewhere" on such a host.
inline constexpr int kDefaultRouteMaxBits = 1;

// Persistent keep-alive of a peer, in seconds: often enough that the NAT
// bindings and relay connections on its path stay open between packets.
inline constexpr int kKeepaliveSecs = 25;
// Of a peer that waits for its direct path with no relay to fall back on:
// the device then knocks every second, so the tunnel comes up within a
// second of the ICE connection appearing.
inline constexpr int kPendingKeepaliveSecs = 1;

}  // namespace holvane::routing
