// The connection lifecycle's fixed errors and its address parsing.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "control/interfaces.h"
#include "routing/address_rules.h"
#include "wg/keypair.h"

namespace holvane::daemon {

extern const Error kErrVPNAlreadyActive;  // "VPN already active"
extern const Error kErrVPNNotActive;      // "VPN is not active"
extern const Error kErrNoVPNAddresses;    // "control plane returned no VPN addresses"

// The registered addresses as the tunnel's prefixes: IPv4 as /32, then
// IPv6 as /128; an empty text adds nothing. Each must be one that the
// address rules allow as our own (routing/address_rules.h): the IPv4 one
// in the VPN pool, the IPv6 one a unique local address, neither routed
// elsewhere by the `host`'s routes. Fails with "ip4 "<text>": <cause>",
// "ip6 ..." or kErrNoVPNAddresses when neither is given.
Result<std::vector<IpPrefix>> parseAssignedPrefixes(const std::string& ip4, const std::string& ip6,
                                                    const routing::HostRoutes& host);

// This device as the address rules see it: its key, the addresses
// registration gave it (texts that parseAssignedPrefixes accepted; an
// empty one stands for none) and its host's routes.
routing::SelfAddresses selfAddresses(const wg::Key& key, const std::string& ip4, const std::string& ip6,
                                     routing::HostRoutes host);

// The configuration of `networkID` (the user config when empty), within
// the fetch limit on `ctx`.
Result<control::PeerConfig> fetchPeerConfig(control::ControlClient& client, const Context& ctx,
                                            const std::string& networkID);

}  // namespace holvane::daemon
