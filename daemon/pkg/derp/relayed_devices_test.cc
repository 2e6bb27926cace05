// Two of our WireGuard devices whose peers are configured with "derp://"
// endpoints, so that every datagram between them goes through the test
// relay: in memory (in-memory TUN devices, relay on loopback), and end to
// end in network namespaces (Linux TUN devices, the relay in a namespace
// of its own that is the only place either device can reach).
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/relayed_pair.h"
#include "tun/memory_tun.h"
#include "wireguard/memory_bind.h"

namespace holvane::derp {
namespace {

using namespace std::chrono_literals;
using testsupport::DerpRelay;
using testsupport::RelayedPair;
using testsupport::RelayedSide;

// An IPv4 UDP packet (the device checks lengths, not checksums).
std::vector<uint8_t> udpPacket(const std::string& src, const std::string& dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto sa = IpAddr::Parse(src).value(), da = IpAddr::Parse(dst).value();
  auto s = sa.Bytes(), d = da.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

TEST(RelayedDevices, InMemoryTunnelsCarryPacketsBothWaysThroughTheRelay) {
  testsupport::TestCA::Shared().TrustForProcess();
  DerpRelay relay;
  auto net = wireguard::MemoryNetwork::Create();
  RelayedSide a{"10.77.0.1"}, b{"10.77.0.2"};
  auto tunA = std::make_shared<tun::MemoryTun>("a"), tunB = std::make_shared<tun::MemoryTun>("b");
  a.Build(tunA, net->NewBind(*IpAddr::Parse("192.0.2.1")));
  b.Build(tunB, net->NewBind(*IpAddr::Parse("192.0.2.2")));
  // Nothing may take the in-memory path: only the relay joins the two.
  net->SetFilter([](wireguard::MemoryNetwork::Datagram&) { return false; });
  ASSERT_TRUE(a.dev->IpcSet(a.Config(b, relay.URL())));
  ASSERT_TRUE(b.dev->IpcSet(b.Config(a, relay.URL())));
  ASSERT_TRUE(a.dev->Up());
  ASSERT_TRUE(b.dev->Up());

  auto toB = udpPacket("10.77.0.1", "10.77.0.2", "over the relay");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<std::vector<uint8_t>> got;
  // The first packets wait for the handshake; keep offering until one is through.
  while (!got && std::chrono::steady_clock::now() < deadline) {
    tunA->Inject(toB);
    got = tunB->Written().PopUntil(Context::Background(), std::chrono::steady_clock::now() + 500ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toB);
  auto toA = udpPacket("10.77.0.2", "10.77.0.1", "and back");
  tunB->Inject(toA);
  auto back = tunA->Written().PopUntil(Context::Background(), std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, toA);

  EXPECT_NE(a.dev->IpcGet().value().find("endpoint=" + b.Endpoint(relay.URL()) + "\n"), std::string::npos);
  EXPECT_GT(b.mgr->Stats().RecvPackets, 0u);
}

TEST(RelayNetns, DevicesThatReachOnlyTheRelayPingEachOther) {
  constexpr const char* kPing = "/usr/bin/ping";
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  if (!std::filesystem::exists(kPing)) GTEST_SKIP() << kPing << " is not installed";
  testsupport::TestCA::Shared().TrustForProcess();
  auto built = RelayedPair::Build({});
  ASSERT_TRUE(built) << built.error().Text();
  RelayedPair& p = **built;
  std::string url = p.relay->URL();
  ASSERT_EQ(url.substr(0, 8), "https://");
  EXPECT_FALSE(p.lab.Exec(p.nsA, kPing, {"-c", "1", "-W", "1", "172.29.2.1"})) << "A must not reach B directly";

  // Each ping waits up to 30 s, for the relay connections and the handshake.
  auto ab = p.lab.Exec(p.nsA, kPing, {"-c", "3", "-i", "0.2", "-w", "30", p.b.tunnelIp});
  EXPECT_TRUE(ab) << (ab ? "" : ab.error().Text());
  auto ba = p.lab.Exec(p.nsB, kPing, {"-c", "3", "-i", "0.2", "-w", "30", p.a.tunnelIp});
  EXPECT_TRUE(ba) << (ba ? "" : ba.error().Text());

  auto got = p.a.dev->IpcGet().value();
  EXPECT_NE(got.find("endpoint=" + p.b.Endpoint(url) + "\n"), std::string::npos) << got;
  Stats s = p.a.mgr->Stats();
  EXPECT_GT(s.SentPackets, 0u);
  EXPECT_GT(s.RecvPackets, 0u);
  EXPECT_EQ(s.SendErrors, 0u);
}

}  // namespace
}  // namespace holvane::derp
