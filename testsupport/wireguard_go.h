// Debian's wireguard-go as a peer of our devices, for tests and
// benchmarks: started in a namespace on a TUN interface of its own,
// configured through wireguard-tools' `wg`, and stopped with a signal it
// handles (so it removes its configuration socket). Needs root.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "testsupport/child_process.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"
#include "wg/keypair.h"

namespace holvane::testsupport {

class WireguardGo {
 public:
  // Fails when the programs are missing or the socket does not appear.
  static Result<std::unique_ptr<WireguardGo>> Start(NetnsLab& lab, const std::string& ns, const std::string& ifname);
  ~WireguardGo();  // stops it and removes its socket

  // `wg set`: our key and port, and one peer with its allowed IPs and, when
  // not empty, its endpoint.
  Result<void> Configure(const wg::KeyPair& keys, uint16_t port, const wg::Key& peer, const std::string& allowedIps,
                         const std::string& endpoint);
  // Gives the interface `address` (with its prefix), the MTU and brings it up.
  Result<void> Up(const std::string& address, int mtu);

  const std::string& Name() const { return ifname_; }

 private:
  WireguardGo(NetnsLab& lab, std::string ns, std::string ifname)
      : lab_(lab), ns_(std::move(ns)), ifname_(std::move(ifname)) {}

  NetnsLab& lab_;
  const std::string ns_, ifname_;
  TempDir dir_{"hvwgo"};
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace holvane::testsupport
