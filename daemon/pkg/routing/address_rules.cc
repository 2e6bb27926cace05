#include "routing/address_rules.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "routing/constants.h"
#include "tun/interface.h"

namespace holvane::routing {

namespace {

const IpPrefix& uniqueLocal() {
  static const IpPrefix p = IpPrefix::Parse(kUniqueLocalIPv6Text).value();
  return p;
}

// Why `a` cannot be a peer's tunnel address, or nothing: a zone never
// belongs to one, IPv4 lies in the pool, IPv6 in our own /48.
std::optional<std::string> outsidePool(const IpAddr& a, const IpAddr& ownV6) {
  if (a.Scope() != 0) return fmt::format("{} carries a zone", a.String());
  if (a.Is4()) {
    IpPrefix pool = tun::VPNv4Pool();
    if (!pool.Contains(a)) return fmt::format("{} outside the VPN pool {}", a.String(), pool.String());
    return std::nullopt;
  }
  if (!ownV6.Is6()) return fmt::format("{} is IPv6, and this device has no IPv6 address", a.String());
  IpPrefix own48 = tun::ULA48(ownV6);
  if (!own48.Contains(a)) return fmt::format("{} outside this device's IPv6 /48 {}", a.String(), own48.String());
  return std::nullopt;
}

// Why the host's routes leave `a` to no tunnel, or nothing: the most
// specific route that holds it, if any, other than default (or half-default)
// and tunnel ones.
std::optional<std::string> routedElsewhere(const IpAddr& a, const HostRoutes& host) {
  const tun::HostRoute* best = nullptr;
  for (const auto& r : host.routes) {
    if (r.dst.Bits() <= kDefaultRouteMaxBits || r.dev == host.tunnel || !r.dst.Contains(a)) continue;
    if (best == nullptr || r.dst.Bits() > best->dst.Bits()) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return fmt::format("{} is routed through {} by the host's route {}", a.String(), best->dev,
                     best->dst.Masked().String());
}

// The first rule the route breaks, or nothing; `claimed` holds the
// addresses of the routes kept before it.
std::optional<std::string> refusalOf(const PeerRoute& r, const SelfAddresses& self,
                                     const std::map<IpAddr, std::string>& claimed) {
  if (r.PublicKey == self.key) return "this device's own key";
  for (const IpAddr* a : {&r.VPN4, &r.VPN6}) {
    if (!a->Valid()) continue;
    if (auto why = outsidePool(*a, self.v6)) return why;
    if (*a == self.v4 || *a == self.v6) return fmt::format("{} is this device's own address", a->String());
    if (auto owner = claimed.find(*a); owner != claimed.end()) {
      return fmt::format("{} already belongs to peer {}", a->String(), owner->second);
    }
    if (auto why = routedElsewhere(*a, self.host)) return why;
  }
  return std::nullopt;
}

}  // namespace

Result<void> CheckOwnIP4(const IpAddr& a) {
  if (!a.Is4() || a.Scope() != 0) return Failf("{} is not an IPv4 address", a.String());
  IpPrefix pool = tun::VPNv4Pool();
  if (!pool.Contains(a)) return Failf("{} outside the VPN pool {}", a.String(), pool.String());
  return Ok();
}

Result<void> CheckOwnIP6(const IpAddr& a) {
  if (!a.Is6()) return Failf("{} is not an IPv6 address", a.String());
  if (a.Scope() != 0 || !uniqueLocal().Contains(a)) {
    return Failf("{} is not a unique local IPv6 address ({})", a.String(), uniqueLocal().String());
  }
  return Ok();
}

Result<void> CheckNotRoutedElsewhere(const IpAddr& a, const HostRoutes& host) {
  if (auto why = routedElsewhere(a, host)) return Fail(Error(*why));
  return Ok();
}

CheckedRoutes CheckPeerRoutes(std::vector<PeerRoute> routes, const SelfAddresses& self) {
  std::map<wg::Key, size_t> last;
  for (size_t i = 0; i < routes.size(); ++i) last[routes[i].PublicKey] = i;
  CheckedRoutes out;
  std::map<IpAddr, std::string> claimed;  // address -> the ID of the peer that has it
  for (size_t i = 0; i < routes.size(); ++i) {
    PeerRoute& r = routes[i];
    if (last[r.PublicKey] != i) continue;
    if (auto why = refusalOf(r, self, claimed)) {
      out.refused.push_back({r.ID, std::move(*why)});
      continue;
    }
    for (const IpAddr* a : {&r.VPN4, &r.VPN6}) {
      if (a->Valid()) claimed.emplace(*a, r.ID);
    }
    out.kept.push_back(std::move(r));
  }
  return out;
}

}  // namespace holvane::routing
