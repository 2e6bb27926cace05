// Our device against an independent implementation (Debian's wireguard-go,
// configured with wireguard-tools' `wg`), each in a network namespace of
// its own, joined by a veth pair (testsupport's WgLab): ping and TCP both
// ways, our device as initiator and as responder, a re-applied
// configuration, a peer restart. Our side runs as holvane-wg, configured
// through the same `wg` tool, so its configuration text is checked by a
// real client too.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "testsupport/wg_lab.h"

namespace holvane::wireguard {
namespace {

using namespace std::chrono_literals;
using testsupport::RunInNetns;
using testsupport::WgImpl;
using testsupport::WgLab;

constexpr int kOurs = WgLab::kA;
constexpr int kTheirs = WgLab::kB;

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WgLab::Unavailable(HOLVANE_WG_TOOL); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab.Build());
  }
  void start() {
    ASSERT_TRUE(lab.StartDevice(kOurs, WgImpl::kOurs));
    ASSERT_TRUE(lab.StartDevice(kTheirs, WgImpl::kWireguardGo));
  }
  std::string endpointOf(int side) { return lab.Side(side).underlay + ":" + std::to_string(lab.Side(side).port); }

  WgLab lab{"hwi", HOLVANE_WG_TOOL};
};

TEST_F(Interop, OurDeviceInitiatesAndPingsBothWays) {
  start();
  ASSERT_TRUE(lab.Configure(kOurs, true));
  ASSERT_TRUE(lab.Configure(kTheirs, false));
  EXPECT_TRUE(lab.Ping(kOurs));
  EXPECT_TRUE(lab.Ping(kTheirs));
  auto dump = lab.PeerDump(kOurs);
  ASSERT_EQ(dump.size(), 8u);
  EXPECT_EQ(dump[0], Base64Encode(lab.Side(kTheirs).keys.Public));
  EXPECT_EQ(dump[2], endpointOf(kTheirs));
  EXPECT_EQ(dump[3], lab.Side(kTheirs).tunnel + "/32");
  EXPECT_NE(dump[4], "0");
  EXPECT_GT(std::stoull(dump[5]), 0u);
  EXPECT_GT(std::stoull(dump[6]), 0u);
  // They learned our endpoint from our initiation.
  EXPECT_EQ(lab.PeerEndpoint(kTheirs), endpointOf(kOurs));
}

TEST_F(Interop, OurDeviceRespondsWithPresharedKey) {
  const std::string psk = lab.Dir().Join("psk");
  std::ofstream(psk) << Base64Encode(wg::GenerateKeyPair()->Private) << "\n";
  start();
  ASSERT_TRUE(lab.Configure(kOurs, false, psk));
  ASSERT_TRUE(lab.Configure(kTheirs, true, psk));
  EXPECT_TRUE(lab.Ping(kTheirs));
  EXPECT_TRUE(lab.Ping(kOurs));
  EXPECT_EQ(lab.PeerEndpoint(kOurs), endpointOf(kTheirs));
}

// Sends `bytes` pseudo-random bytes over TCP from one namespace to the other
// through the tunnel; true when the receiver got exactly them.
bool tcpTransfer(const std::string& fromNs, const std::string& toNs, const char* toAddr, size_t bytes) {
  std::vector<uint8_t> data(bytes);
  std::mt19937 rng(42);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const AddrPort to{IpAddr::Parse(toAddr).value_or(IpAddr()), 5299};
  int ls = -1;
  (void)RunInNetns(toNs, [&] {
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa;
    socklen_t len = to.ToSockaddr(sa);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(ls, 1) != 0) {
      close(ls);
      ls = -1;
    }
  });
  if (ls < 0) return false;
  std::vector<uint8_t> received;
  std::thread server([&] {
    timeval tv{60, 0};
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
    }
    close(c);
  });
  bool sent = false;
  (void)RunInNetns(fromNs, [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa;
    socklen_t len = to.ToSockaddr(sa);
    timeval tv{60, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = write(s, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      sent = off == data.size();
    }
    close(s);
  });
  server.join();
  close(ls);
  return sent && received == data;
}

TEST_F(Interop, TcpTransferBothWays) {
  start();
  ASSERT_TRUE(lab.Configure(kOurs, true));
  ASSERT_TRUE(lab.Configure(kTheirs, true));
  ASSERT_TRUE(lab.Ping(kOurs));
  const auto& ours = lab.Side(kOurs);
  const auto& theirs = lab.Side(kTheirs);
  EXPECT_TRUE(tcpTransfer(ours.ns, theirs.ns, theirs.tunnel.c_str(), 8 << 20)) << "ours to theirs";
  EXPECT_TRUE(tcpTransfer(theirs.ns, ours.ns, ours.tunnel.c_str(), 8 << 20)) << "theirs to ours";
}

TEST_F(Interop, ReappliedConfigurationKeepsTheSession) {
  start();
  ASSERT_TRUE(lab.Configure(kOurs, true));
  ASSERT_TRUE(lab.Configure(kTheirs, false));
  ASSERT_TRUE(lab.Ping(kOurs));
  auto before = lab.PeerDump(kOurs);
  auto theirsBefore = lab.PeerDump(kTheirs);
  ASSERT_EQ(before.size(), 8u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lab.Configure(kOurs, true));
  ASSERT_TRUE(lab.Ping(kOurs));
  auto after = lab.PeerDump(kOurs);
  EXPECT_EQ(after[4], before[4]) << "no new handshake";
  EXPECT_EQ(lab.PeerDump(kTheirs)[4], theirsBefore[4]);
  EXPECT_GT(std::stoull(after[6]), std::stoull(before[6]));
}

TEST_F(Interop, RestartedPeerIsHandshakenAgain) {
  start();
  ASSERT_TRUE(lab.Configure(kOurs, true));
  ASSERT_TRUE(lab.Configure(kTheirs, true));
  ASSERT_TRUE(lab.Ping(kOurs));
  lab.StopDevice(kTheirs);
  ASSERT_TRUE(lab.StartDevice(kTheirs, WgImpl::kWireguardGo));
  ASSERT_TRUE(lab.Configure(kTheirs, true));
  // Our device still holds the old session; it notices the silence and handshakes again.
  EXPECT_TRUE(lab.Ping(kOurs, 60));
  EXPECT_TRUE(lab.Ping(kTheirs, 30));
}

// Our device with each offload switched off (HOLVANE_OFFLOAD_OFF, the
// switch holvane-wg reads), against wireguard-go and against our device
// with every offload on: TCP both ways, and UDP datagrams sent as one
// super-datagram, arrive whole.
struct OffloadRow {
  const char* name;
  const char* off;  // what our side A switches off
  WgImpl other;
};

void PrintTo(const OffloadRow& row, std::ostream* os) { *os << row.name; }

class OffloadSwitch : public ::testing::TestWithParam<OffloadRow> {};

// Sends `count` datagrams of `size` bytes as one super-datagram (UDP_SEGMENT)
// through the tunnel; true when each arrives whole and in order.
bool udpSegmentsArrive(const std::string& fromNs, const std::string& toNs, const char* toAddr, int count,
                       uint16_t size) {
  const AddrPort to{IpAddr::Parse(toAddr).value_or(IpAddr()), 5399};
  int rs = -1;
  (void)RunInNetns(toNs, [&] {
    rs = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa;
    socklen_t len = to.ToSockaddr(sa);
    if (bind(rs, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      close(rs);
      rs = -1;
    }
  });
  if (rs < 0) return false;
  std::vector<uint8_t> data(static_cast<size_t>(count) * size);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + i / size);
  bool sent = false;
  (void)RunInNetns(fromNs, [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int seg = size;
    sockaddr_storage sa;
    socklen_t len = to.ToSockaddr(sa);
    sent = setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0 &&
           sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len) ==
               static_cast<ssize_t>(data.size());
    close(s);
  });
  timeval tv{10, 0};
  setsockopt(rs, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool whole = sent;
  for (int i = 0; whole && i < count; i++) {
    uint8_t buf[65536];
    ssize_t n = recv(rs, buf, sizeof buf, 0);
    whole = n == size && std::equal(buf, buf + size, data.begin() + static_cast<long>(i) * size);
  }
  close(rs);
  return whole;
}

TEST_P(OffloadSwitch, TransfersBothWays) {
  const OffloadRow& row = GetParam();
  if (auto why = WgLab::Unavailable(HOLVANE_WG_TOOL); !why.empty()) GTEST_SKIP() << why;
  WgLab lab{"hwo", HOLVANE_WG_TOOL};
  ASSERT_TRUE(lab.Build());
  ASSERT_TRUE(lab.StartDevice(WgLab::kA, WgImpl::kOurs, {std::string("HOLVANE_OFFLOAD_OFF=") + row.off}));
  ASSERT_TRUE(lab.StartDevice(WgLab::kB, row.other));
  for (int s : {WgLab::kA, WgLab::kB}) ASSERT_TRUE(lab.Configure(s));
  ASSERT_TRUE(lab.Ping(WgLab::kA));
  const auto& a = lab.Side(WgLab::kA);
  const auto& b = lab.Side(WgLab::kB);
  EXPECT_TRUE(tcpTransfer(a.ns, b.ns, b.tunnel.c_str(), 16 << 20)) << "A to B";
  EXPECT_TRUE(tcpTransfer(b.ns, a.ns, a.tunnel.c_str(), 16 << 20)) << "B to A";
  EXPECT_TRUE(udpSegmentsArrive(a.ns, b.ns, b.tunnel.c_str(), 20, 1000)) << "A to B";
  EXPECT_TRUE(udpSegmentsArrive(b.ns, a.ns, a.tunnel.c_str(), 20, 1000)) << "B to A";
  // What was switched off is named in one line.
  const std::string out = lab.Side(WgLab::kA).process->Output();
  if (*row.off != '\0') {
    EXPECT_NE(out.find("segmentation offload off: "), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OffloadSwitch,
                         ::testing::Values(OffloadRow{"AllOnBesideWireguardGo", "", WgImpl::kWireguardGo},
                                           OffloadRow{"AllOnBesideOurs", "", WgImpl::kOurs},
                                           OffloadRow{"NoTsoBesideOurs", "tso", WgImpl::kOurs},
                                           OffloadRow{"NoUsoBesideOurs", "uso", WgImpl::kOurs},
                                           OffloadRow{"NoGroBesideOurs", "gro", WgImpl::kOurs},
                                           OffloadRow{"NoUdpGsoBesideWireguardGo", "udp-gso", WgImpl::kWireguardGo},
                                           OffloadRow{"NoUdpGroBesideOurs", "udp-gro", WgImpl::kOurs},
                                           OffloadRow{"NoneBesideOurs", "all", WgImpl::kOurs},
                                           OffloadRow{"NoneBesideWireguardGo", "all", WgImpl::kWireguardGo}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace holvane::wireguard
