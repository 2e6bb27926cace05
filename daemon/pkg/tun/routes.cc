#include "tun/routes.h"

#include <set>

#include "tun/interface.h"

namespace holvane::tun {

namespace {

// The interface's own IPv4 addresses; an IPv4-mapped IPv6 address counts as
// the IPv4 address it holds.
std::set<IpAddr> selfV4(const std::vector<IpPrefix>& addrs) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::set<IpAddr> out;
  for (const auto& p : addrs) {
    const IpAddr& a = p.Addr();
    if (a.Is4()) {
      out.insert(a);
    } else if (a.Is6() && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.Bytes().begin())) {
      out.insert(IpAddr::V4(a.Bytes().subspan<12, 4>()));
    }
  }
  return out;
}

}  // namespace

Result<void> SyncV4HostRoutes(Netlink& nl, const std::string& ifname, std::span<const IpAddr> want, LookupRetry retry) {
  auto index = nl.LinkIndex(ifname, retry);
  if (!index) return Fail(index.error());
  auto addrs = nl.Addresses(*index);
  if (!addrs) return Fail("read adapter addresses", addrs.error());
  auto routes = nl.V4HostRoutes(*index);
  if (!routes) return Fail("read route table", routes.error());
  // The kernel keeps the route to an address of the link in its local
  // table; one in the main table was put there for a peer, which may
  // never take our own address.
  auto self = selfV4(*addrs);
  std::vector<IpAddr> peers;
  for (const auto& a : want) {
    if (!self.contains(a)) peers.push_back(a);
  }
  auto diff = DiffV4Routes({routes->begin(), routes->end()}, peers);
  for (const auto& a : diff.toAdd) {
    IpPrefix p(a, 32);
    if (auto r = nl.AddRoute(*index, p); !r) return Fail("add route " + p.String() + " on " + ifname, r.error());
  }
  for (const auto& a : diff.toDel) {
    IpPrefix p(a, 32);
    if (auto r = nl.DeleteRoute(*index, p); !r) {
      return Fail("del route " + p.String() + " on " + ifname, r.error());
    }
  }
  return Ok();
}

}  // namespace holvane::tun
