// A warning for a control host that resolves into the VPN pool: a fake-IP
// DNS proxy on the machine answers with addresses from 198.18.0.0/15,
// which the tunnel then claims, so the control plane becomes unreachable
// once the VPN is up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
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

// Lookups of host names that their callers wait for only so long. The
// system's resolver cannot be interrupted, so each lookup runs on a thread
// of its own, which a lookup that outlasts its caller's wait is left to
// finish on; a caller for the same name meanwhile waits for that lookup
// instead of starting another, so a stalled resolver holds one thread per
// name however often it is asked.
class HostLookups {
 public:
  // A name's addresses, none when the lookup fails. Runs on the lookup's
  // thread, possibly after the HostLookups has gone.
  using Resolve = std::function<std::vector<IpAddr>(const std::string& host)>;

  explicit HostLookups(Resolve resolve = ResolveIPv4) : resolve_(std::move(resolve)) {}

  // The addresses of `host`, or none when the lookup fails, is still
  // running after `wait`, or no thread can be had for it.
  std::vector<IpAddr> Addresses(const std::string& host, Duration wait);

  // The system resolver's IPv4 addresses of `host` (getaddrinfo).
  static std::vector<IpAddr> ResolveIPv4(const std::string& host);

 private:
  struct Lookup;

  const Resolve resolve_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lookup>> lookups_;  // the last one of each name
};

}  // namespace holvane::daemon
