// The numbers of the configuration text, each with the reason for its value.
#pragma once

namespace holvane::routing {

// Persistent keep-alive of a peer, in seconds: often enough that the NAT
// bindings and relay connections on its path stay open between packets.
inline constexpr int kKeepaliveSecs = 25;
// Of a peer that waits for its direct path with no relay to fall back on:
// the device then knocks every second, so the tunnel comes up within a
// second of the ICE connection appearing.
inline constexpr int kPendingKeepaliveSecs = 1;

}  // namespace holvane::routing
