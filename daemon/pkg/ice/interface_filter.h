// Which local interfaces and addresses an agent gathers on. The agent lists
// the addresses itself and hands each one to the ICE library, whose own
// discovery would ignore the filter and pick link-local addresses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/interface_addresses.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace holvane::ice {

// Whether a local interface may be used, by its name.
using InterfaceFilter = std::function<bool(std::string_view name)>;

// A tunnel interface: ours ("holvane…") or the system's ("utun…"); both
// prefixes compared case-sensitively. Gathering on a tunnel would route the
// direct path through the mesh it is meant to carry.
bool isVPNInterface(std::string_view name);

// A name is usable unless it equals, byte for byte, a non-empty entry of
// `exclude`, or is a tunnel interface.
InterfaceFilter buildInterfaceFilter(std::vector<std::string> exclude);

// The addresses to gather on, in the order listed: those of up,
// non-loopback interfaces that `filter` allows, without loopback,
// link-local, unspecified and multicast addresses.
std::vector<IpAddr> usableAddresses(const std::vector<InterfaceAddress>& addrs, const InterfaceFilter& filter);

}  // namespace holvane::ice
