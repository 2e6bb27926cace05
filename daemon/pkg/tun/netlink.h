// The interface's addresses and routes through rtnetlink (libnl-route-3).
//
// One socket, opened in the network namespace of the thread that opens it
// and working there from any thread afterwards. Not for concurrent use.
// Errors are causes: the caller puts the step before them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "tun/constants.h"
#include "tun/host_routes.h"

struct nl_sock;

namespace holvane::tun {

// How often, and how far apart, an interface is looked up by name.
struct LookupRetry {
  int attempts = kLookupAttempts;
  Duration delay = kLookupDelay;
};

class Netlink {
 public:
  // "open netlink: <cause>"
  static Result<Netlink> Open();

  // The index of the interface `name`, tried up to `retry.attempts` times
  // with `retry.delay` before every try but the first. Fails with the last
  // try's error: "lookup interface "utun": <cause>".
  Result<int> LinkIndex(const std::string& name, LookupRetry retry);

  // Every address on the interface, of both families, with its prefix length.
  Result<std::vector<IpPrefix>> Addresses(int ifindex);
  // Adds the address without duplicate address detection, so an IPv6
  // address is usable at once (the tunnel has no neighbours to ask).
  Result<void> AddAddress(int ifindex, const IpPrefix& p);
  Result<void> DeleteAddress(int ifindex, const IpPrefix& p);

  // The destinations of the main table's IPv4 /32 unicast routes whose one
  // next hop is the interface.
  Result<std::vector<IpAddr>> V4HostRoutes(int ifindex);
  // An on-link route to `dst` through the interface, in the main table with
  // metric 0. A route that is already there counts as added.
  Result<void> AddRoute(int ifindex, const IpPrefix& dst);
  // Deletes that route; one that is already gone counts as deleted.
  Result<void> DeleteRoute(int ifindex, const IpPrefix& dst);

  // Every route of both families and all tables, one record per link it
  // leaves through (ReadHostRoutes).
  Result<std::vector<HostRoute>> Routes();

 private:
  struct SockFree {
    void operator()(nl_sock* s) const;
  };
  explicit Netlink(nl_sock* s) : sock_(s) {}

  std::unique_ptr<nl_sock, SockFree> sock_;
};

}  // namespace holvane::tun
