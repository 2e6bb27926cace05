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

// The /32 host routes of the interface other than to its own addresses.
Result<std::set<IpAddr>> listV4HostRoutes(Netlink& nl, int ifindex) {
  auto addrs = nl.Addresses(ifindex);
  if (!addrs) return Fail("read adapter addresses", addrs.error());
  auto self = selfV4(*addrs);
  auto routes = nl.V4HostRoutes(ifindex);
  if (!routes) return Fail("read route table", routes.error());
  std::set<IpAddr> have;
  for (const auto& a : *routes) {
    if (!self.contains(a)) have.insert(a);
  }
  return have;
}

}  // namespace

Result<void> SyncV4HostRoutes(Netlink& nl, const std::string& ifname, std::span<const IpAddr> want, LookupRetry retry) {
  auto index = nl.LinkIndex(ifname, retry);
  if (!index) return Fail(index.error());
  auto have = listV4HostRoutes(nl, *index);
  if (!have) return Fail(have.error());
  auto diff = DiffV4Routes(*have, want);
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
