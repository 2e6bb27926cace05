// Routes for tests: fixed keys and the common shapes of a route.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "routing/route.h"

namespace holvane::routing::testing {

// A key of 32 bytes of `n`. For n from 1 to 9 the keys' texts sort as
// their numbers do ("AQEB...", "AgIC...", ...).
inline wg::Key TestKey(uint8_t n) {
  wg::Key k;
  k.fill(n);
  return k;
}

inline IpAddr Ip(std::string_view text) { return IpAddr::Parse(text).value(); }

inline constexpr std::string_view kRelayURL = "https://relay.test/derp";

// A peer's node key text: "nodekey:" and 64 hex digits of `n`.
inline std::string NodeKey(uint8_t n) { return "nodekey:" + HexEncode(TestKey(n)); }

// A route with key n and no addresses, relay or next hop.
inline PeerRoute Bare(uint8_t n) {
  PeerRoute r;
  r.PublicKey = TestKey(n);
  r.ID = "peer-" + std::to_string(n);
  return r;
}

// A route with key n at 198.18.0.n and fd7a::n.
inline PeerRoute Addressed(uint8_t n) {
  PeerRoute r = Bare(n);
  r.VPN4 = Ip("198.18.0." + std::to_string(n));
  r.VPN6 = Ip("fd7a::" + std::to_string(n));
  return r;
}

// Addressed, reached over kRelayURL with node key n.
inline PeerRoute Relayed(uint8_t n) {
  PeerRoute r = Addressed(n);
  r.DERPURL = std::string(kRelayURL);
  r.DERPNodeKey = NodeKey(n);
  return r;
}

// Addressed, reached through the peer with key `via`.
inline PeerRoute Behind(uint8_t n, uint8_t via) {
  PeerRoute r = Addressed(n);
  r.NextHop = TestKey(via);
  return r;
}

}  // namespace holvane::routing::testing
