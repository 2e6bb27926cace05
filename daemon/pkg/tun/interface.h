// The tunnel interface as the daemon sees it: the TUN device carrying the
// WireGuard device, with the tunnel's addresses, a route for its IPv6 /48,
// one IPv4 host route per reachable peer, and forwarding so that peers can
// reach each other through this device as a next hop.
//
// The daemon holds it through this small interface, made by a Factory it
// can replace, so its tests run with a fake in its place; the Linux form is
// NewWithBind (linux_interface.h).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"

namespace holvane::tun {

class Interface {
 public:
  virtual ~Interface() = default;

  // Brings the WireGuard device up: it opens its packet transport and starts.
  virtual Result<void> Up() = 0;
  // Closes the WireGuard device, then the TUN device (the interface, its
  // addresses and routes go with it), and undoes every change made to the
  // host. Returns the TUN device's close result. Closing again does nothing.
  virtual Result<void> Close() = 0;
  // Applies configuration text with the device's "set" operation; the
  // device's error is returned unchanged.
  virtual Result<void> ConfigureIPC(std::string_view text) = 0;
  // The device's configuration and state ("get" operation). Safe while
  // another thread closes the interface: it then fails.
  virtual Result<std::string> GetIPC() = 0;
  virtual std::string Name() const = 0;
  // Makes the interface's IPv4 host routes equal to the IPv4 addresses of
  // `want` (others, and the interface's own, are ignored); all additions
  // come before any deletion.
  virtual Result<void> SyncPeerV4Routes(std::span<const IpAddr> want) = 0;
};

// Makes the tunnel interface `name` with the given address prefixes; the
// daemon's default builds its stacked packet transport and calls
// NewWithBind.
using Factory =
    std::function<Result<std::unique_ptr<Interface>>(const std::string& name, const std::vector<IpPrefix>& addrs)>;

// The pool the control plane assigns tunnel IPv4 addresses from (198.18.0.0/15).
IpPrefix VPNv4Pool();

// For an IPv6 address, the /48 that holds it (later bits cleared, zone
// dropped); for anything else the invalid prefix.
IpPrefix ULA48(const IpAddr& addr);

struct V4RouteDiff {
  std::vector<IpAddr> toAdd;
  std::vector<IpAddr> toDel;
};

// The host routes to add and delete so that `have` becomes the IPv4
// addresses of `want` (IPv6 and invalid entries and repeats skipped). Both
// lists in ascending numerical order.
V4RouteDiff DiffV4Routes(const std::set<IpAddr>& have, std::span<const IpAddr> want);

}  // namespace holvane::tun
