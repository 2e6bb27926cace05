// Small helpers shared by the media tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/sys_error.h"
#include "media/udp.h"
#include "wg/keypair.h"

namespace holvane::media::testing {

inline std::vector<uint8_t> Hex(std::string_view text) {
  auto raw = HexDecode(text);
  EXPECT_TRUE(raw.has_value()) << text;
  std::string s = raw.value_or("");
  return {s.begin(), s.end()};
}

inline wg::Key KeyOf(std::string_view hex) {
  auto b = Hex(hex);
  wg::Key k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

inline wg::Key Counting(uint8_t first) {
  wg::Key k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Holds the hosts of a loopback block 127.N.M.0 for this process among all
// test processes of the machine, for as long as it lives: an abstract Unix
// socket named after the block, which the system frees with the process.
// A test may then close a voice socket of the block and bind it again
// (an engine binding its own) without another process taking it meanwhile.
class LoopbackClaim {
 public:
  static std::shared_ptr<LoopbackClaim> Take(uint8_t n, uint8_t m) {
    const std::string name = "holvane-voice-test-127." + std::to_string(n) + "." + std::to_string(m) + ".0";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<LoopbackClaim>(new LoopbackClaim(fd));
  }
  ~LoopbackClaim() { ::close(fd_); }
  LoopbackClaim(const LoopbackClaim&) = delete;
  LoopbackClaim& operator=(const LoopbackClaim&) = delete;

 private:
  explicit LoopbackClaim(int fd) : fd_(fd) {}
  int fd_;
};

// Voice sockets (port 45820) on loopback addresses: 127.0.0.2 and
// 127.0.0.3 (and .4, a stranger), or the same hosts of another
// 127.N.M.0, of a block that this pair claims (tests of other processes
// hold others).
struct LoopbackPair {
  IpAddr A, B, C;
  std::shared_ptr<PacketConn> ConnA, ConnB, ConnC;
  std::shared_ptr<LoopbackClaim> Claim;
};

inline LoopbackPair BindLoopbackPair() {
  const unsigned start = static_cast<unsigned>(::getpid()) % 60000;
  for (unsigned i = 0; i < 4096; i++) {
    const unsigned net = i == 0 ? 0 : 1 + (start + i) % 65000;
    const auto n = static_cast<uint8_t>(net >> 8), m = static_cast<uint8_t>(net);
    auto claim = LoopbackClaim::Take(n, m);
    if (!claim) continue;
    LoopbackPair p{IpAddr::V4(127, n, m, 2), IpAddr::V4(127, n, m, 3), IpAddr::V4(127, n, m, 4), {}, {}, {}, claim};
    auto a = BindVoiceUDP(p.A);
    if (!a) continue;
    auto b = BindVoiceUDP(p.B);
    if (!b) continue;
    auto c = BindVoiceUDP(p.C);
    if (!c) continue;
    p.ConnA = *a;
    p.ConnB = *b;
    p.ConnC = *c;
    return p;
  }
  ADD_FAILURE() << "no free loopback address pair for port 45820";
  return {};
}

}  // namespace holvane::media::testing
