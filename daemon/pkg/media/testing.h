// Small helpers shared by the media tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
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

// Voice sockets (port 45820) on loopback addresses: 127.0.0.2 and
// 127.0.0.3 (and .4, a stranger) when they are free, else the same hosts
// of the first free 127.N.M.0 (tests of other processes may hold them).
struct LoopbackPair {
  IpAddr A, B, C;
  std::shared_ptr<PacketConn> ConnA, ConnB, ConnC;
};

inline LoopbackPair BindLoopbackPair() {
  const unsigned start = static_cast<unsigned>(::getpid()) % 60000;
  for (unsigned i = 0; i < 4096; i++) {
    const unsigned net = i == 0 ? 0 : 1 + (start + i) % 65000;
    const auto n = static_cast<uint8_t>(net >> 8), m = static_cast<uint8_t>(net);
    LoopbackPair p{IpAddr::V4(127, n, m, 2), IpAddr::V4(127, n, m, 3), IpAddr::V4(127, n, m, 4), {}, {}, {}};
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
