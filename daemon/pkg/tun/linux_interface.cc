#include "tun/linux_interface.h"

#include "base/text_forms.h"
#include "tun/addresses.h"
#include "tun/routes.h"

namespace holvane::tun {

Result<std::unique_ptr<Interface>> NewWithBind(const std::string& name, const std::vector<IpPrefix>& addrs,
                                               std::shared_ptr<wireguard::Bind> bind, LinuxOptions options) {
  // The socket first: it cannot leave anything behind.
  auto nl = Netlink::Open();
  if (!nl) return Fail(nl.error());
  auto created = LinuxTun::Create(name, kDefaultMTU);
  if (!created) return Fail("create tun " + Quote(name), created.error());
  std::shared_ptr<LinuxTun> tun = std::move(*created);
  // The kernel's name is the one to use (it numbers a "%d" in `name`).
  const std::string actual = tun->Name();
  // Closing the TUN device removes the interface with its addresses and routes.
  auto failed = [&](std::string_view step, const Error& cause) {
    (void)tun->Close();
    return Fail(std::string(step) + " " + actual, cause);
  };
  if (!addrs.empty()) {
    if (auto r = AssignAddrs(*nl, actual, addrs, options.lookup); !r) return failed("assign addrs to", r.error());
  }
  if (auto index = nl->LinkIndex(actual, options.lookup); !index) return failed("enable forwarding for", index.error());
  auto forwarding = Forwarding::Enable(actual, addrs, options.sysctlRoot, options.log);
  if (!forwarding) return failed("enable forwarding for", forwarding.error());

  std::unique_ptr<LinuxInterface> iface(new LinuxInterface(tun, actual, std::move(*nl), options.lookup));
  iface->forwarding_ = std::move(*forwarding);
  iface->device_ = wireguard::Device::Create(tun, std::move(bind),
                                             wireguard::Logger(wireguard::LogLevel::kError, "[wg/" + actual + "] "));
  return std::unique_ptr<Interface>(std::move(iface));
}

LinuxInterface::LinuxInterface(std::shared_ptr<LinuxTun> tun, std::string name, Netlink nl, LookupRetry lookup)
    : tun_(std::move(tun)), name_(std::move(name)), nl_(std::move(nl)), lookup_(lookup) {}

LinuxInterface::~LinuxInterface() { (void)Close(); }

Result<void> LinuxInterface::Up() { return device_->Up(); }

Result<void> LinuxInterface::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_.exchange(true)) return Ok();
  // The device first: once it and the TUN device are closed no packet
  // crosses the tunnel, so the rule can go without a moment of
  // unguarded forwarding.
  device_->Close();
  auto closed = tun_->Close();
  forwarding_->Disable();
  return closed;
}

Result<void> LinuxInterface::ConfigureIPC(std::string_view text) { return device_->IpcSet(text); }

Result<std::string> LinuxInterface::GetIPC() { return device_->IpcGet(); }

Result<void> LinuxInterface::SyncPeerV4Routes(std::span<const IpAddr> want) {
  if (closed_.load()) return Fail(kErrClosed);
  return SyncV4HostRoutes(nl_, name_, want, lookup_);
}

}  // namespace holvane::tun
