// Forwarding for next-hop relaying: packets that arrive on the tunnel may
// leave through it again, to another peer, and go nowhere else.
//
// IPv4: the tunnel's own forwarding switch (the input interface's switch
// decides), under the nftables rule of firewall.h. IPv6: Linux forwards
// IPv6 only with the host-wide switch, which also turns the host into a
// router on every link; that one is never written. Kernels with the
// per-interface force_forwarding switch get it on the tunnel, under the
// same rule; without it IPv6 is not relayed (one log line says so).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tun/firewall.h"
#include "tun/sysctl.h"

namespace holvane::tun {

using Logf = std::function<void(std::string_view message)>;

inline constexpr std::string_view kIPv6RelayUnavailable =
    "IPv6 next-hop relaying unavailable: kernel lacks per-interface IPv6 forwarding";

class Forwarding {
 public:
  // Installs the rules (input only for the interface's addresses `own`),
  // then turns forwarding on for `ifname` (each switch read first and
  // written only when off). Fails with "forwarding rule on <name>:
  // <cause>", "read ip interface (family <n>) on <name>: <cause>" or
  // "enable forwarding (family <n>) on <name>: <cause>" (n is AF_INET or
  // AF_INET6), having undone whatever it changed.
  static Result<std::unique_ptr<Forwarding>> Enable(const std::string& ifname, std::span<const IpPrefix> own,
                                                    const std::string& sysctlRoot, const Logf& log);
  ~Forwarding();  // Disable

  // Turns off the switches that Enable turned on (a switch gone with its
  // interface is fine), then deletes the rule. Failures are logged.
  // Disabling again does nothing.
  void Disable();

 private:
  Forwarding(std::string ifname, Logf log) : ifname_(std::move(ifname)), log_(std::move(log)) {}
  // One family's switch: read, and turned on when off. When `optional`, a
  // switch that the kernel lacks is logged (kIPv6RelayUnavailable) and left.
  Result<void> enable(int family, const std::string& root, const std::string& path, bool optional);
  void logf(std::string_view msg) const {
    if (log_) log_(msg);
  }

  std::string ifname_;
  Logf log_;
  std::unique_ptr<TunnelOnlyRule> rule_;
  std::vector<SysctlSwitch> turnedOn_;
};

}  // namespace holvane::tun
