/*
 * Narrows the listed local addresses to those worth gathering on: buildInterfaceFilter returns a
 * name test that owns its exclusion list, and usableAddresses applies it.
 */
#include "ice/interface_filter.h"

namespace holvane::ice {

bool isVPNInterface(std::string_view name) { return name.starts_with("utun") || name.starts_with("holvane"); }

InterfaceFilter buildInterfaceFilter(std::vector<std::string> exclude) {
  return [exclude = std::move(exclude)](std::string_view name) {
    for (const auto& e : exclude) {
      if (!e.empty() && e == name) return false;
    }
    return !isVPNInterface(name);
  };
}

std::vector<IpAddr> usableAddresses(const std::vector<InterfaceAddress>& addrs, const InterfaceFilter& filter) {
  std::vector<IpAddr> out;
  for (const auto& a : addrs) {
    if (!a.Up || a.Loopback || !filter(a.Name)) continue;
    const IpAddr& ip = a.Addr;
    // The address is judged too, as an ordinary interface can carry a loopback one.
    if (!ip.Valid() || ip.IsHostOrLinkScope()) continue;
    out.push_back(ip);
  }
  return out;
}

}  // namespace holvane::ice
