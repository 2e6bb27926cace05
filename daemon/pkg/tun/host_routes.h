// The host's routes as they stand, for weighing the addresses that the
// control plane hands out against what the host already reaches: a route
// the tunnel installs for one of them wins over the host's own route to it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"

namespace holvane::tun {

// Where a route sends its destination: the link it leaves through (for a
// route over several links, one record per link).
struct HostRoute {
  IpPrefix dst;
  std::string dev;
};

// Gives the host's routes; the daemon's is ReadHostRoutes, tests give a
// table of their own.
using HostRouteReader = std::function<Result<std::vector<HostRoute>>()>;

// Every route of both families, in every table of the calling thread's
// network namespace, that leaves through a link (routes that drop or
// refuse have none), the tunnel's included. Fails with "read host routes:
// <cause>".
Result<std::vector<HostRoute>> ReadHostRoutes();

}  // namespace holvane::tun
