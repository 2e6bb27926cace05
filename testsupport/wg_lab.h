// Two WireGuard interfaces in network namespaces of their own, joined by a
// veth link: ours (holvane-wg) or Debian's wireguard-go on either side,
// each configured with the real `wg` over its configuration socket, as a
// user would. For the interoperability, roaming and flood tests and the
// benchmark.
//
//   side A: namespace <tag>A<pid>, link address 172.30.0.1, tunnel 10.88.0.1
//   side B: namespace <tag>B<pid>, link address 172.30.0.2, tunnel 10.88.0.2
//
// A neighbour namespace can be linked to a side (a flooder's place). Every
// name holds the test's pid; the lab stops its programs and removes its
// namespaces when it goes, also after a failure. Needs root.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/command.h"
#include "base/result.h"
#include "testsupport/child_process.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"
#include "wg/keypair.h"

namespace holvane::testsupport {

enum class WgImpl { kOurs, kWireguardGo };

// "ours", "wireguard-go".
std::string WgImplName(WgImpl impl);

struct WgSide {
  std::string ns;        // its namespace
  std::string ifname;    // its tunnel interface
  std::string veth;      // its end of the link
  std::string underlay;  // its address on the link, without a prefix length
  std::string tunnel;    // its tunnel address, without a prefix length
  uint16_t port = 0;     // its listen port
  wg::KeyPair keys;
  WgImpl impl = WgImpl::kOurs;
  std::unique_ptr<ChildProcess> process;  // while its device runs
};

class WgLab {
 public:
  static constexpr int kA = 0;
  static constexpr int kB = 1;

  // Empty when the lab can run here; otherwise why not (for a skip):
  // not root, or a program missing (`ours` is holvane-wg's path).
  static std::string Unavailable(const std::string& ours);

  // `tag`: two or three letters that start every name.
  WgLab(std::string tag, std::string ours);
  ~WgLab();
  WgLab(const WgLab&) = delete;
  WgLab& operator=(const WgLab&) = delete;

  // The two namespaces and their link; no devices yet.
  Result<void> Build();
  // Starts a side's device (its interface up with its tunnel address,
  // MTU 1280) and waits for its configuration socket. `env` goes to the
  // program (ASAN_OPTIONS, LOG_LEVEL).
  Result<void> StartDevice(int side, WgImpl impl, const std::vector<std::string>& env = {});
  // Ends a side's device and waits until its interface and socket are gone.
  void StopDevice(int side);
  // `wg set`: the side's key and port, the other side as its peer with its
  // tunnel address; its endpoint when asked, a preshared key file if given.
  Result<void> Configure(int side, bool withEndpoint = true, const std::string& pskFile = "");
  // Both devices, both configured with endpoints, and a ping through.
  Result<void> Up(WgImpl a, WgImpl b);

  WgSide& Side(int side) { return sides_[side]; }
  int Other(int side) const { return 1 - side; }
  NetnsLab& Netns() { return netns_; }
  const TempDir& Dir() const { return dir_; }

  // `wg ARGS...` in the side's namespace.
  Result<CommandOutput> Wg(int side, std::vector<std::string> args);
  // Three pings through the tunnel to the other side, within `seconds`.
  bool Ping(int from, int seconds = 20);
  // The fields of the side's peer line in `wg show IF dump`: key, preshared
  // key, endpoint, allowed IPs, latest handshake, rx, tx, keepalive.
  std::vector<std::string> PeerDump(int side);
  // Where the side sends to its peer ("172.30.0.2:51820"); empty if none.
  std::string PeerEndpoint(int side);

  // The side moves: to another listen port (`wg set ... listen-port`), or
  // to another address on its link (the new one added, the old removed).
  Result<void> ChangePort(int side, uint16_t port);
  Result<void> ChangeAddress(int side, const std::string& address);

  // A third namespace linked to `side`: the neighbour at 172.31.0.3, the
  // side at 172.31.0.2 on that link. Returns the neighbour's namespace.
  Result<std::string> AddNeighbour(int side);

 private:
  std::string ours_;
  NetnsLab netns_;
  TempDir dir_{"hvwglab"};
  std::array<WgSide, 2> sides_;
};

// A TCP stream through the tunnel: a sender in one namespace writes as fast
// as it can to a receiver in another, which counts what arrives per 100 ms.
class TunnelStream {
 public:
  static constexpr std::chrono::milliseconds kBucket{100};

  // Listens on `to`:5299 inside `toNs` and connects from `fromNs`.
  static Result<std::unique_ptr<TunnelStream>> Start(const std::string& fromNs, const std::string& toNs,
                                                     const std::string& to);
  ~TunnelStream();  // Stop
  // Ends both ends (the counts stay).
  void Stop();
  // Bytes received in each 100 ms since the start.
  std::vector<uint64_t> Buckets();
  // Time since the start.
  std::chrono::milliseconds Elapsed() const;

 private:
  TunnelStream() = default;
  void receive();
  void send();

  int listener_ = -1, receiver_ = -1, sender_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint64_t> buckets_;
  std::thread receiveThread_, sendThread_;
};

// A process's resident memory in MiB (VmRSS), or -1 when unknown.
double ResidentMiB(pid_t pid);

}  // namespace holvane::testsupport
