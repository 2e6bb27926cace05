/*
 * Brings an interface's addresses to a wanted set by comparing it with what the kernel reports,
 * then adds the IPv6 routes. The first failure returns at once, and changes made before it stay.
 */
#include "tun/addresses.h"

#include <algorithm>

#include "tun/interface.h"

namespace holvane::tun {

Result<void> AssignAddrs(Netlink& nl, const std::string& ifname, std::span<const IpPrefix> addrs, LookupRetry retry) {
  auto index = nl.LinkIndex(ifname, retry);
  if (!index) return Fail(index.error());
  auto setFailed = [&](const Error& cause) { return Fail("set addresses on " + ifname, cause); };
  auto have = nl.Addresses(*index);
  if (!have) return setFailed(have.error());
  // With A and B present and B and C wanted, A is deleted here, B is left untouched and C is added
  // by the next loop.
  for (const auto& p : *have) {
    if (std::find(addrs.begin(), addrs.end(), p) != addrs.end()) continue;
    if (auto r = nl.DeleteAddress(*index, p); !r) return setFailed(r.error());
  }
  for (const auto& p : addrs) {
    if (std::find(have->begin(), have->end(), p) != have->end()) continue;
    if (auto r = nl.AddAddress(*index, p); !r) return setFailed(r.error());
  }
  for (const auto& p : addrs) {
    if (!p.Addr().Is6()) continue;
    IpPrefix ula = ULA48(p.Addr());
    if (auto r = nl.AddRoute(*index, ula); !r) {
      return Fail("add ULA route " + ula.String() + " on " + ifname, r.error());
    }
  }
  return Ok();
}

}  // namespace holvane::tun
