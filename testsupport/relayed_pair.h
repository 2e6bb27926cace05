// Two of our WireGuard devices that reach each other only through a relay,
// for the end-to-end test and the benchmark.
//
// RelayedSide is one device whose transport is the hybrid bind over any
// inner bind, configured with a "derp://" endpoint for its peer.
// RelayedPair builds the whole set-up in network namespaces: R holds the
// test relay on 172.29.0.1, A and B each a device on a Linux TUN device
// (tunnel addresses 10.77.0.1 and 10.77.0.2) joined to R by a veth pair; R
// forwards nothing, so A and B reach each other only through the relay.
#pragma once

#include <memory>
#include <string>

#include "derp/manager.h"
#include "testsupport/derp_relay.h"
#include "testsupport/netns.h"
#include "tun/device.h"
#include "wg/keypair.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"

namespace holvane::testsupport {

struct RelayedSide {
  explicit RelayedSide(std::string ip);
  ~RelayedSide();  // Close

  std::string tunnelIp;
  wg::KeyPair keys;
  derp::NodePrivate nodeKey;
  std::shared_ptr<derp::Manager> mgr;
  std::unique_ptr<wireguard::Device> dev;

  // The device on `tun`, over the hybrid bind over `inner`.
  void Build(std::shared_ptr<tun::Device> tun, std::shared_ptr<wireguard::Bind> inner);
  // This side's configuration text with `other` reached through the relay
  // at `relayURL`. The keep-alive makes the device send at once, and so
  // join the relay, where the other's datagrams can reach it.
  std::string Config(const RelayedSide& other, const std::string& relayURL) const;
  // The "derp://" endpoint text that names this side on `relayURL`.
  std::string Endpoint(const std::string& relayURL) const;
  void Close();
};

class RelayedPair {
 public:
  struct Options {
    bool tls = true;
    // Packets the relay holds per client; a standard relay holds 32.
    size_t relayQueueDepth = 32;
  };
  // Needs root. Fails with the step that went wrong.
  static Result<std::unique_ptr<RelayedPair>> Build(Options options);
  ~RelayedPair();  // the devices, the relay, then the namespaces

  static constexpr const char* kRelayAddress = "172.29.0.1";

  NetnsLab lab{"hvd"};
  std::string nsR, nsA, nsB;
  std::unique_ptr<DerpRelay> relay;
  RelayedSide a{"10.77.0.1"}, b{"10.77.0.2"};

 private:
  RelayedPair() = default;
  Result<void> buildSide(const std::string& ns, RelayedSide& side, const RelayedSide& other, const std::string& ifname);
};

}  // namespace holvane::testsupport
