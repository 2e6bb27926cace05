// The tunnel interface on Linux: a TUN device (linux_tun.h) with our
// WireGuard device on it, its addresses and routes through rtnetlink, and
// forwarding limited to the tunnel itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tun/forwarding.h"
#include "tun/interface.h"
#include "tun/linux_tun.h"
#include "tun/netlink.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"

namespace holvane::tun {

struct LinuxOptions {
  // The sysctl tree (tests give a folder of their own).
  std::string sysctlRoot = std::string(kSysctlRoot);
  LookupRetry lookup;
  // Runtime log lines (the IPv6 relaying notice, clean-up failures).
  Logf log;
};

// Creates the TUN device `name` (MTU kDefaultMTU, link up), makes its
// addresses exactly `addrs` with a /48 route per IPv6 one (nothing when
// `addrs` is empty), turns on tunnel-only forwarding with input from the
// tunnel only for `addrs` (firewall.h), and puts a WireGuard device on it
// and `bind`, down until Up, whose error lines go to standard output
// prefixed "[wg/<name>] ". Everything happens in the calling thread's
// network namespace, and stays there.
//
// Fails with "create tun "<name>": <cause>", "assign addrs to <name>:
// <cause>" or "enable forwarding for <name>: <cause>"; a failure leaves no
// TUN device, address, route or rule behind.
Result<std::unique_ptr<Interface>> NewWithBind(const std::string& name, const std::vector<IpPrefix>& addrs,
                                               std::shared_ptr<wireguard::Bind> bind, LinuxOptions options = {});

// Up, ConfigureIPC, SyncPeerV4Routes and Close come from the caller under
// its own lock; GetIPC and Name may come from any thread at any time.
class LinuxInterface : public Interface {
 public:
  ~LinuxInterface() override;  // Close

  Result<void> Up() override;
  Result<void> Close() override;
  Result<void> ConfigureIPC(std::string_view text) override;
  Result<std::string> GetIPC() override;
  std::string Name() const override { return name_; }
  // Fails with kErrClosed after Close.
  Result<void> SyncPeerV4Routes(std::span<const IpAddr> want) override;

 private:
  friend Result<std::unique_ptr<Interface>> NewWithBind(const std::string&, const std::vector<IpPrefix>&,
                                                        std::shared_ptr<wireguard::Bind>, LinuxOptions);
  LinuxInterface(std::shared_ptr<LinuxTun> tun, std::string name, Netlink nl, LookupRetry lookup);

  std::shared_ptr<LinuxTun> tun_;
  std::unique_ptr<wireguard::Device> device_;  // kept until destruction, so GetIPC never sees it freed
  const std::string name_;
  Netlink nl_;
  const LookupRetry lookup_;
  std::unique_ptr<Forwarding> forwarding_;

  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace holvane::tun
