/*
 * Builds two WireGuard devices, each with its own TUN interface in its own network namespace, and
 * points them at each other. They talk either over a fixed UDP port or through a bind stack made
 * from ICE managers and relays. Build makes the keys, the managers and the running devices;
 * Connect must follow, as it waits for ICE where that is the chosen path and then gives both
 * devices their peer's endpoint.
 */
#include "testsupport/ice_devices.h"

#include <cstdlib>

#include "base/encoding.h"
#include "ice/bind_stack.h"
#include "ice/endpoint.h"
#include "tun/linux_tun.h"

namespace holvane::testsupport {

// Needs two passes: the managers take both public keys, and each device's configuration names the
// other side's key and tunnel address. On an early return the destructor closes whatever was
// already made.
Result<std::unique_ptr<IceDevicePair>> IceDevicePair::Build(NetnsLab& lab, const std::string& ns0,
                                                            const std::string& ns1, Options o) {
  std::unique_ptr<IceDevicePair> p(new IceDevicePair());
  for (size_t i = 0; i < 2; i++) {
    Side& s = p->sides_[i];
    auto keys = wg::GenerateKeyPair();
    if (!keys) return Fail("device keys", keys.error());
    s.keys = *keys;
    s.ns = i == 0 ? ns0 : ns1;
    s.ifname = lab.Name(i == 0 ? "i0" : "i1");
    s.tunnelIp = i == 0 ? "10.66.0.1" : "10.66.0.2";
    auto node = derp::GenerateNodeKey();
    if (!node) return Fail("node key", node.error());
    s.relays = std::make_shared<derp::Manager>(*node, nullptr);
    o.managers.keys[i] = Base64Encode(s.keys.Public);
  }
  // Has to come before the second loop, where peerConfig reads the path from `opts_`.
  p->opts_ = o;
  auto managers = ManagerPair::Build(ns0, ns1, o.managers);
  if (!managers) return Fail(managers.error());
  p->managers_ = std::move(*managers);

  for (size_t i = 0; i < 2; i++) {
    Side& s = p->sides_[i];
    // As the daemon does: a path through the tunnel itself would carry
    // the tunnel inside itself, each datagram making another.
    p->managers_->side(i).mgr->SetExcludedInterfaces({s.ifname});
    // Carries failures out of the callback; `entered` tells only whether running in the namespace
    // worked.
    Result<void> built = Ok();
    // The TUN device, the device's threads and its UDP socket stay in the
    // namespace.
    auto entered = RunInNetns(s.ns, [&] {
      auto tun = tun::LinuxTun::Create(s.ifname, o.mtu);
      if (!tun) {
        built = Fail("create tun " + s.ifname, tun.error());
        return;
      }
      wireguard::Logger log;
      if (std::getenv("WG_TEST_VERBOSE") != nullptr) {
        log = wireguard::Logger(wireguard::LogLevel::kVerbose, "[" + s.tunnelIp + "] ");
      }
      s.dev = wireguard::Device::Create(std::shared_ptr<tun::Device>(std::move(*tun)),
                                        ice::NewBindStack(s.relays, p->managers_->side(i).mgr), log);
      if (auto r = s.dev->IpcSet(p->peerConfig(i, o.path == Path::kUdp)); !r) {
        built = Fail("configure " + s.ifname, r.error());
      } else if (auto up = s.dev->Up(); !up) {
        built = Fail("bring up " + s.ifname, up.error());
      }
    });
    if (!entered) return Fail(entered.error());
    if (!built) return Fail(built.error());
    if (auto r = lab.Ip(s.ns, {"addr", "add", s.tunnelIp + "/24", "dev", s.ifname}); !r) {
      return Fail("tunnel address", r.error());
    }
  }
  return p;
}

// Members may still be null after a failed Build. The managers go last because the devices' bind
// stacks were made with them.
IceDevicePair::~IceDevicePair() {
  for (auto& s : sides_) {
    if (s.dev) s.dev->Close();
    if (s.relays) (void)s.relays->Close();
  }
  managers_.reset();
}

// Where side `i` finds its peer: for side 0 over UDP, underlay[1] with kUdpPort.
std::string IceDevicePair::Endpoint(size_t i) const {
  const Side& other = sides_[1 - i];
  if (opts_.path == Path::kUdp) return opts_.underlay[1 - i] + ":" + std::to_string(kUdpPort);
  return ice::EndpointString(Base64Encode(other.keys.Public)).value_or("");
}

// Lines after public_key apply to that peer, so allowed_ip and endpoint must follow it. The port
// is fixed only for UDP, where the other side's endpoint names it; 0 leaves the choice open.
std::string IceDevicePair::peerConfig(size_t i, bool withEndpoint) const {
  const Side& s = sides_[i];
  const Side& other = sides_[1 - i];
  std::string text = "private_key=" + HexEncode(s.keys.Private) +
                     "\nlisten_port=" + std::to_string(opts_.path == Path::kUdp ? kUdpPort : 0) +
                     "\npublic_key=" + HexEncode(other.keys.Public) + "\nallowed_ip=" + other.tunnelIp + "/32\n";
  if (withEndpoint) text += "endpoint=" + Endpoint(i) + "\n";
  return text;
}

// With `startPeers` false the caller must have started the managers itself. `timeout` bounds only
// the wait for ICE.
Result<void> IceDevicePair::Connect(std::chrono::milliseconds timeout, bool startPeers) {
  if (opts_.path == Path::kIce) {
    if (startPeers) {
      if (auto r = managers_->Start(); !r) return Fail("start managers", r.error());
    }
    if (!managers_->WaitConnected(timeout)) {
      return Fail(
          Error("ice managers not connected:\n" + managers_->side(0).log.Text() + managers_->side(1).log.Text()));
    }
  }
  for (size_t i = 0; i < 2; i++) {
    if (auto r = sides_[i].dev->IpcSet(peerConfig(i, true)); !r) return Fail("set endpoint", r.error());
  }
  return Ok();
}

}  // namespace holvane::testsupport
