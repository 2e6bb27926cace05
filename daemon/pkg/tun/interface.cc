#include "tun/interface.h"

#include <algorithm>

#include "tun/constants.h"

namespace holvane::tun {

IpPrefix VPNv4Pool() { return IpPrefix::Parse(kVPNv4PoolText).value(); }

IpPrefix ULA48(const IpAddr& addr) {
  if (!addr.Is6()) return IpPrefix();
  // Masking rebuilds the address from its bytes, which drops the zone.
  return IpPrefix(addr, 48).Masked();
}

V4RouteDiff DiffV4Routes(const std::set<IpAddr>& have, std::span<const IpAddr> want) {
  V4RouteDiff d;
  std::set<IpAddr> wanted;
  for (const auto& a : want) {
    if (!a.Is4() || !wanted.insert(a).second) continue;
    if (!have.contains(a)) d.toAdd.push_back(a);
  }
  for (const auto& a : have) {
    if (!wanted.contains(a)) d.toDel.push_back(a);
  }
  // IPv4 addresses compare byte by byte, so this is numerical order.
  std::sort(d.toAdd.begin(), d.toAdd.end());
  return d;  // toDel is in the set's order already
}

}  // namespace holvane::tun
