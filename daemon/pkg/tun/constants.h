// The numbers and names of the tunnel interface, each with the reason for
// its value.
#pragma once

#include <chrono>
#include <string_view>

namespace holvane::tun {

using namespace std::chrono_literals;

// The packet size limit of the tunnel: small enough for any path once the
// WireGuard and outer IPv6 headers are added.
inline constexpr int kDefaultMTU = 1280;

// The control plane assigns tunnel IPv4 addresses from 198.18.0.0/15, the
// benchmarking range, which no real network routes.
inline constexpr std::string_view kVPNv4PoolText = "198.18.0.0/15";

// The interface is looked up by name before each change to it; a link that
// the kernel is still registering gets this many tries this far apart (at
// most 1.8 s of waiting).
inline constexpr int kLookupAttempts = 10;
inline constexpr auto kLookupDelay = 200ms;

// Where the kernel's switches live; tests replace the folder with one of
// their own.
inline constexpr std::string_view kSysctlRoot = "/proc/sys";

// The nftables table of our own (family inet: IPv4 and IPv6 in one) whose
// forward chain keeps relayed packets inside the tunnel. One per network
// namespace, as there is one tunnel interface.
inline constexpr std::string_view kFirewallTable = "holvane";

// The routes and addresses of the tunnel: the main table, and metric 0, so
// a peer's host route wins over any wider route to the same address.
inline constexpr int kRouteMetric = 0;

}  // namespace holvane::tun
