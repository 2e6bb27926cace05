// The tunnel's own addresses and the route of its IPv6 /48.
#pragma once

#include <span>
#include <string>

#include "base/netaddr.h"
#include "tun/netlink.h"

namespace holvane::tun {

// Makes the addresses of `ifname` exactly `addrs` (of both families: any
// other address, a link-local one included, is deleted; each missing one
// is added in order), then adds the on-link route ULA48(address) for each
// IPv6 address. Fails with the lookup's error, "set addresses on <name>:
// <cause>" or "add ULA route <prefix> on <name>: <cause>".
Result<void> AssignAddrs(Netlink& nl, const std::string& ifname, std::span<const IpPrefix> addrs, LookupRetry retry);

}  // namespace holvane::tun
