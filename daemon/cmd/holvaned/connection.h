// The connection lifecycle's fixed errors and its address parsing.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "control/interfaces.h"

namespace holvane::daemon {

extern const Error kErrVPNAlreadyActive;  // "VPN already active"
extern const Error kErrVPNNotActive;      // "VPN is not active"
extern const Error kErrNoVPNAddresses;    // "control plane returned no VPN addresses"

// The registered addresses as the tunnel's prefixes: IPv4 as /32, then
// IPv6 as /128; an empty text adds nothing. Fails with "ip4 "<text>":
// <cause>", "ip6 ..." or kErrNoVPNAddresses when neither is given.
Result<std::vector<IpPrefix>> parseAssignedPrefixes(const std::string& ip4, const std::string& ip6);

// The configuration of `networkID` (the user config when empty), within
// the fetch limit on `ctx`.
Result<control::PeerConfig> fetchPeerConfig(control::ControlClient& client, const Context& ctx,
                                            const std::string& networkID);

}  // namespace holvane::daemon
