// A warning for a control host that resolves into the VPN pool: a fake-IP
// DNS proxy on the machine answers with addresses from 198.18.0.0/15,
// which the tunnel then claims, so the control plane becomes unreachable
// once the VPN is up.
#pragma once

#include <string>
#include <vector>

#include "base/netaddr.h"

namespace holvane::daemon {

// The warning for the first address (an IPv4-mapped IPv6 address read as
// IPv4) inside the VPN pool, or "" when none is.
std::string vpnPoolFakeIPMessage(const std::string& host, const std::vector<IpAddr>& addrs);

// The warning for the control URL's host: an IP literal is tested itself,
// a name is resolved to IPv4 addresses within 3 s. "" for a URL that does
// not parse, an empty host, a failed or slow lookup, or no address in the
// pool.
std::string controlFakeIPHint(const std::string& controlURL);

}  // namespace holvane::daemon
