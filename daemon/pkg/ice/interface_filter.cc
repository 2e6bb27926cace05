#include "ice/interface_filter.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "base/sys_error.h"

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

Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(SysError("getifaddrs", "", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back({i->ifa_name, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0,
                   AddrPort::FromSockaddr(ss).Addr});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<IpAddr> usableAddresses(const std::vector<InterfaceAddress>& addrs, const InterfaceFilter& filter) {
  std::vector<IpAddr> out;
  for (const auto& a : addrs) {
    if (!a.Up || a.Loopback || !filter(a.Name)) continue;
    const IpAddr& ip = a.Addr;
    if (!ip.Valid() || ip.IsHostOrLinkScope()) continue;
    out.push_back(ip);
  }
  return out;
}

}  // namespace holvane::ice
