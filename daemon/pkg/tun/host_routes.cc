/*
 * Lists the routes over a netlink socket that is opened for this one call and dropped on return.
 */
#include "tun/host_routes.h"

#include "tun/netlink.h"

namespace holvane::tun {

Result<std::vector<HostRoute>> ReadHostRoutes() {
  auto nl = Netlink::Open();
  if (!nl) return Fail("read host routes", nl.error());
  auto routes = nl->Routes();
  if (!routes) return Fail("read host routes", routes.error());
  return routes;
}

}  // namespace holvane::tun
