// Which tunnel addresses the control plane may hand out. Its peer records
// become host routes and allowed IPs on this device, so an address it gets
// wrong (or lies about) would take traffic from the host: a LAN server's
// address, another peer's, our own. Every peer record and our own
// registration pass these rules before anything is built from them.
//
// A tunnel address lies in the pool: IPv4 in VPNv4Pool (198.18.0.0/15),
// IPv6 in the /48 of our own IPv6 address, which is a unique local address
// (fc00::/7); it carries no zone. Both ranges are unicast, so multicast,
// broadcast, loopback and unspecified addresses are outside. A peer's
// addresses are also distinct from ours and from every other peer's.
//
// Nor may a tunnel address, ours or a peer's, be one that the host already
// sends through another link by a route of its own more specific than a
// default route: the tunnel's routes for it (a host route, our /48) would
// win and take that traffic, a LAN server's, into the tunnel. The tunnel's
// own routes do not count, nor does a default route or one of the halves
// of it that a VPN taking all traffic installs (kDefaultRouteMaxBits): an
// address the host reaches only through one is the tunnel's to take.
#pragma once

#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"
#include "routing/route.h"
#include "tun/host_routes.h"
#include "wg/keypair.h"

namespace holvane::routing {

// The host's routes as the rules weigh an address against them, and the
// tunnel's link, whose routes are this device's own.
struct HostRoutes {
  std::vector<tun::HostRoute> routes;
  std::string tunnel;
};

// This device, as the peer records are checked against it: its WireGuard
// key, the tunnel addresses registration gave it (invalid when none) and
// its host's routes.
struct SelfAddresses {
  wg::Key key{};
  IpAddr v4;
  IpAddr v6;
  HostRoutes host;
};

// Our own registered addresses: the IPv4 one an address of the pool, the
// IPv6 one a unique local address. The error names the address:
// "198.51.100.7 outside the VPN pool 198.18.0.0/15", "2001:db8::7 is not a
// unique local IPv6 address (fc00::/7)", "fd7a::7 is not an IPv4 address".
Result<void> CheckOwnIP4(const IpAddr& a);
Result<void> CheckOwnIP6(const IpAddr& a);

// An address that none of the host's routes (but the tunnel's and default
// ones) sends elsewhere. The error names the address and the most specific
// such route: "198.18.7.5 is routed through eth0 by the host's route
// 198.18.7.0/24".
Result<void> CheckNotRoutedElsewhere(const IpAddr& a, const HostRoutes& host);

// A peer record that was refused, and why ("198.18.0.2 is this device's
// own address").
struct Refusal {
  std::string peerID;
  std::string reason;
};

struct CheckedRoutes {
  std::vector<PeerRoute> kept;  // in the order given
  std::vector<Refusal> refused;
};

// Keeps the routes whose key is not ours and whose addresses lie in the
// pool (see above), are neither ours nor another kept route's (of two
// peers with one address the first keeps it), and are not routed
// elsewhere by the host (CheckNotRoutedElsewhere). Of routes that share a key
// only the last counts, as in the table; the earlier ones are dropped
// without a refusal.
CheckedRoutes CheckPeerRoutes(std::vector<PeerRoute> routes, const SelfAddresses& self);

}  // namespace holvane::routing
