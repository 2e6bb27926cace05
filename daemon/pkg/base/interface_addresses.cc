/*
 * Copies the system's linked list of interface addresses into plain values and tests membership in
 * such a snapshot.
 */
#include "base/interface_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include "base/sys_error.h"

namespace holvane {

Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(SysError("getifaddrs", "", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs leaves this pointer null for an interface without an address.
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage ss{};
    // The family decides how many bytes may be read; copying a full sockaddr_storage could run
    // past the source.
    std::memcpy(&ss, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back({i->ifa_name, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0,
                   AddrPort::FromSockaddr(ss).Addr});
  }
  ::freeifaddrs(list);
  return out;
}

bool IsInterfaceAddress(const IpAddr& a, const std::vector<InterfaceAddress>& addrs) {
  const IpAddr want = a.Unmap();
  return std::any_of(addrs.begin(), addrs.end(), [&](const InterfaceAddress& i) { return i.Addr.Unmap() == want; });
}

}  // namespace holvane
