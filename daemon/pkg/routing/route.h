// One peer's route: who the peer is, its tunnel addresses, how it is
// reached (its own endpoint, a relay, or another peer as next hop) and the
// path state that ICE and relay fallback give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/netaddr.h"
#include "wg/keypair.h"

namespace holvane::routing {

struct PeerRoute {
  wg::Key PublicKey{};                 // the peer's WireGuard key; its base64 text (KeyText) keys the table
  std::string ID;                      // the peer's identifier at the control plane
  std::string Name;                    // device name
  std::string UserID;                  // owning user
  std::string DisplayName;             // owner's display name
  IpAddr VPN4;                         // tunnel address, normally IPv4; invalid when absent
  IpAddr VPN6;                         // tunnel address, normally IPv6; invalid when absent
  std::optional<wg::Key> NextHop;      // the peer this one is reached through
  std::optional<AddrPort> DirectAddr;  // a direct address the control plane announced; never written out
  bool ICEReady = false;               // a validated direct (ICE) path carries this peer
  bool ICEPending = false;             // waiting for a direct path, with no relay to fall back on
  std::string DERPURL;                 // relay on which the peer is reached
  std::string DERPNodeKey;             // the peer's relay node key ("nodekey:" and hex)
  int64_t LastSeen = 0;                // seconds from the control plane, passed through
  std::string LastError;               // why the direct path failed or fell back; empty when none
  double LatencyMs = 0;                // 0 in the table; filled on copies that are reported

  // Both a relay URL and a relay node key.
  bool HasRelayPair() const { return !DERPURL.empty() && !DERPNodeKey.empty(); }
  // The peer key: standard padded base64 of PublicKey.
  std::string KeyText() const;

  bool operator==(const PeerRoute&) const = default;
};

}  // namespace holvane::routing
