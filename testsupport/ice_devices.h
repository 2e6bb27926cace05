// Two of our WireGuard devices, each on a Linux TUN device in a namespace
// of its own, over the daemon's stack of binds (the relay layer without
// relays, the ICE bind with a manager, native UDP); their managers are a
// ManagerPair in the same namespaces. Each device's peer is reached over
// "ice://" (once both managers are connected) or over plain UDP. For the
// device tests and the benchmark (target holvane::testsupport_ice).
#pragma once

#include <memory>
#include <string>

#include "derp/manager.h"
#include "testsupport/ice_managers.h"
#include "testsupport/netns.h"
#include "wg/keypair.h"
#include "wireguard/device.h"

namespace holvane::testsupport {

class IceDevicePair {
 public:
  enum class Path { kIce, kUdp };
  struct Options {
    ManagerPair::Options managers;  // its keys are the devices' keys
    Path path = Path::kIce;
    // With Path::kUdp: each side's own underlay address; the other side's
    // device reaches it at that address, port kUdpPort.
    std::string underlay[2];
    int mtu = 1280;
  };
  static constexpr uint16_t kUdpPort = 51820;

  struct Side {
    wg::KeyPair keys;
    std::string ns, ifname, tunnelIp;
    std::shared_ptr<derp::Manager> relays;
    std::unique_ptr<wireguard::Device> dev;
  };

  // Builds both devices (without peer endpoints) and their managers in
  // `ns0` and `ns1`; interface names come from `lab`.
  static Result<std::unique_ptr<IceDevicePair>> Build(NetnsLab& lab, const std::string& ns0, const std::string& ns1,
                                                      Options options);
  ~IceDevicePair();  // the devices, then the managers

  // Gives each device its peer's endpoint: for Path::kIce after starting
  // the managers (unless `startPeers` is false: the signalling's "join" and
  // "paired" messages start them) and waiting (up to `timeout`) until both
  // are connected.
  Result<void> Connect(std::chrono::milliseconds timeout, bool startPeers = true);

  Side& side(size_t i) { return sides_[i]; }
  ManagerPair& managers() { return *managers_; }
  // The endpoint text side i's device names its peer by.
  std::string Endpoint(size_t i) const;

 private:
  IceDevicePair() = default;
  std::string peerConfig(size_t i, bool withEndpoint) const;

  Options opts_;
  Side sides_[2];
  std::unique_ptr<ManagerPair> managers_;
};

}  // namespace holvane::testsupport
