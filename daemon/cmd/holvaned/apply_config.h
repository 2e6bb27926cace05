// Making the VPN match one peer configuration from the control plane.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "control/records.h"
#include "logging/process_log.h"
#include "routing/address_rules.h"
#include "routing/table.h"
#include "tun/interface.h"
#include "wg/keypair.h"

namespace holvane::daemon {

// The relay URL of peers that name a node key but no relay: made from the
// first entry only ("" when there is none or its host name is empty);
// "https" for port 443, else "http"; the port kept when above 0, an IPv6
// literal then in brackets; path "/derp".
std::string firstRelayURL(const std::vector<control::RelayEntry>& relays);

// The table's configuration text as it stands, applied with ConfigureIPC
// (and told to the table once the device took it); the device's error
// unchanged.
Result<void> applyTableText(tun::Interface& iface, routing::Table& table, const wg::Key& privateKey);
// One peer's section of the table's configuration text applied with
// ConfigureIPC: a change of that peer's path, the other peers untouched.
Result<void> applyPeerText(tun::Interface& iface, const routing::Table& table, const wg::Key& peer);

// The relays of a configuration past the bound on relay clients
// (derp::kMaxRelayClients): how many relay URLs its routes name, and the
// routes past the bound, whose relay URL the apply cleared (they keep
// their other paths, and their status says "no-derp-route").
struct RelaysPast {
  size_t urls = 0;
  size_t peers = 0;
  bool operator==(const RelaysPast&) const = default;
};

// Turns every peer of `config` into a route (a peer whose key is not 32
// bytes of standard base64 is skipped; a bad next hop, endpoint or relay
// is left out of a route that is kept; each logged), keeps those that the
// address rules allow for this device `self` (routing/address_rules.h;
// each refused one logged as "skip peer <id>: <reason>"), replaces the
// table with them (of the relay URLs they name, the first
// derp::kMaxRelayClients in order kept, the routes past them left without
// a relay; that goes to `relaysPast` when given),
// applies the table's configuration text with ConfigureIPC and brings the
// IPv4 host routes in line with the routes' IPv4 addresses. A failing
// ConfigureIPC is returned unchanged, the table already replaced; a
// failing route sync is only logged. Called under the daemon's connMu.
Result<void> applyConfig(tun::Interface& iface, routing::Table& table, const wg::Key& privateKey,
                         const routing::SelfAddresses& self, const control::PeerConfig& config,
                         const logging::LogFunc& log, RelaysPast* relaysPast = nullptr);

}  // namespace holvane::daemon
