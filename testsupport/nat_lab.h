// A small internet in network namespaces, for tests of direct paths: a
// "public" segment (198.51.100.0/24, a bridge in its own namespace) with a
// STUN server on 198.51.100.1:3478 (coturn, STUN only), and peers that sit
// either on that segment ("open") or each behind a NAT of its own, a
// router namespace with nftables rules:
//
//   endpoint-independent  `masquerade`: one public port per socket, kept
//                         where free; replies only from where the peer sent
//   endpoint-dependent    `masquerade random`: a new public port for every
//                         destination (a "symmetric" NAT)
//
// Both routers drop what arrives for themselves on their public side, as
// real routers do (without that, two endpoint-independent NATs never meet:
// a lab artefact). Peer i has the public address 198.51.100.(10+i); behind a
// NAT it has 10.0.(i+1).2/24 with a default route through the router on
// 10.0.(i+1).1.
//
// Every name holds the test's pid (NetnsLab); the destructor stops coturn
// and removes every namespace, also after a failed Build. Needs root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"
#include "testsupport/child_process.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

namespace holvane::testsupport {

enum class Nat { kOpen, kEndpointIndependent, kEndpointDependent };

// "open", "endpoint-independent", "endpoint-dependent".
std::string_view NatName(Nat nat);

class NatLab {
 public:
  struct Options {
    std::vector<Nat> peers = {Nat::kOpen, Nat::kOpen};
    bool stun = true;
    // How long Build waits for coturn to answer (its first request after
    // start-up can be lost, so Build only returns once it has answered).
    std::chrono::milliseconds stunReadyTimeout = std::chrono::seconds(10);
    // Starts every name: two letters (interface names hold 15 characters).
    std::string tag = "hn";
  };

  struct Peer {
    Nat nat = Nat::kOpen;
    std::string ns;             // the peer's own namespace
    std::string device;         // its interface there
    std::string address;        // its own address: public when open, private behind a NAT
    std::string publicAddress;  // where it appears on the public segment (its router's, behind a NAT)
    std::string router;         // the NAT's namespace; empty when open
    std::string bridgePort;     // the public segment's end of its link (in the public namespace)
    std::string routerOuter;    // the router's public and private interfaces; empty when open
    std::string routerInner;
  };

  static constexpr const char* kStunAddress = "198.51.100.1";
  static constexpr uint16_t kStunPort = 3478;

  // Fails with the step that went wrong; what was made is removed again.
  static Result<std::unique_ptr<NatLab>> Build(Options options);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // "stun:198.51.100.1:3478".
  static std::string StunURL();
  static AddrPort StunServer();

  bool HasStun() const { return stun_ != nullptr; }
  const std::string& PublicNs() const { return publicNs_; }
  size_t Peers() const { return peers_.size(); }
  const Peer& peer(size_t i) const { return peers_.at(i); }
  NetnsLab& Netns() { return lab_; }

  // Runs `fn` on a thread inside peer i's namespace (see RunInNetns).
  Result<void> InPeer(size_t i, const std::function<void()>& fn) const;

  // Drops `percent` (0 to 100) of the UDP datagrams between peer i and the
  // other peers, both ways, on the public segment: silently, as a lossy
  // path does. The STUN server is not affected. 0 lifts it, 100 cuts the
  // peer off. With `udpLength` only the datagrams of that UDP length
  // (header and payload) are dropped, so that a path may lose one kind of
  // datagram while the rest of its traffic crosses.
  Result<void> SetLoss(size_t i, int percent, std::optional<int> udpLength = std::nullopt);

 private:
  explicit NatLab(const std::string& tag) : lab_(tag) {}
  Result<void> addPeer(size_t i, Nat nat);
  Result<void> startStun(std::chrono::milliseconds timeout);

  NetnsLab lab_;
  std::string publicNs_;
  std::string bridge_;
  std::vector<Peer> peers_;
  std::unique_ptr<TempDir> stunDir_;
  std::unique_ptr<ChildProcess> stun_;
};

}  // namespace holvane::testsupport
