// The addresses of this host's interfaces, as the system lists them now.
#pragma once

#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"

namespace holvane {

// One address of a local interface.
struct InterfaceAddress {
  std::string Name;
  bool Up = false;
  bool Loopback = false;  // the interface is a loopback one
  IpAddr Addr;
};

// The addresses of every interface of the calling thread's network
// namespace, of both families, read afresh at each call. Fails with
// "getifaddrs: <cause>".
Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// Whether `a` (an IPv4-mapped address as its IPv4 one) is an address of
// one of `addrs`.
bool IsInterfaceAddress(const IpAddr& a, const std::vector<InterfaceAddress>& addrs);

}  // namespace holvane
