// The peers' IPv4 host routes on the tunnel interface.
#pragma once

#include <span>
#include <string>

#include "base/netaddr.h"
#include "tun/netlink.h"

namespace holvane::tun {

// Makes the main table's IPv4 /32 routes on `ifname` equal to the IPv4
// addresses of `want` other than the interface's own (DiffV4Routes): adds
// every missing one first, then deletes the rest, each in ascending order.
// A route to an own address is never added, and one found is deleted: the
// kernel routes those through its local table, so one in the main table
// was made for a peer.
// The first failure stops the sync ("add route <prefix> on <name>: <cause>",
// "del route ..."), so a failed addition leaves every deletion to the next
// sync. Routes of other links are never touched.
Result<void> SyncV4HostRoutes(Netlink& nl, const std::string& ifname, std::span<const IpAddr> want, LookupRetry retry);

}  // namespace holvane::tun
