// Two of our WireGuard devices whose peers are configured with "derp://"
// endpoints, so that every datagram between them goes through the test
// relay: in memory (in-memory TUN devices, relay on loopback), and end to
// end in network namespaces (Linux TUN devices, the relay in a namespace
// of its own that is the only place either device can reach).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "derp/hybrid_bind.h"
#include "testsupport/derp_relay.h"
#include "testsupport/netns.h"
#include "tun/linux_tun.h"
#include "tun/memory_tun.h"
#include "wg/keypair.h"
#include "wireguard/device.h"
#include "wireguard/memory_bind.h"
#include "wireguard/udp_bind.h"

namespace holvane::derp {
namespace {

using namespace std::chrono_literals;
using testsupport::DerpRelay;

// One side: its WireGuard keys, its node key and relay manager, and a
// device whose transport is the hybrid bind over `inner`.
struct Side {
  explicit Side(std::string ip) : tunnelIp(std::move(ip)) {}
  std::string tunnelIp;
  wg::KeyPair keys = wg::GenerateKeyPair().value();
  NodePrivate nodeKey = GenerateNodeKey().value();
  std::shared_ptr<Manager> mgr = std::make_shared<Manager>(nodeKey, nullptr);
  std::unique_ptr<wireguard::Device> dev;

  void build(std::shared_ptr<tun::Device> tun, std::shared_ptr<wireguard::Bind> inner) {
    auto bind = std::make_shared<HybridBind>(std::move(inner), mgr);
    wireguard::Logger log;
    if (getenv("WG_TEST_VERBOSE")) log = wireguard::Logger(wireguard::LogLevel::kVerbose, "[" + tunnelIp + "] ");
    dev = wireguard::Device::Create(std::move(tun), std::move(bind), log);
  }

  // This side's configuration, with `other` reached through the relay. The
  // keep-alive makes each side send at once, and so join the relay, where
  // the other's datagrams can reach it.
  std::string config(const Side& other, const std::string& relayURL) const {
    return "private_key=" + HexEncode(keys.Private) + "\nlisten_port=0\npublic_key=" + HexEncode(other.keys.Public) +
           "\nallowed_ip=" + other.tunnelIp + "/32\nendpoint=" + other.endpoint(relayURL) +
           "\npersistent_keepalive_interval=25\n";
  }
  std::string endpoint(const std::string& relayURL) const {
    return EndpointString(relayURL, NodeKeyText(PublicOf(nodeKey))).value();
  }

  void close() {
    if (dev) dev->Close();
    (void)mgr->Close();
  }
};

// An IPv4 UDP packet (the device checks lengths, not checksums).
std::vector<uint8_t> udpPacket(const std::string& src, const std::string& dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto sa = wireguard::IpAddr::Parse(src).value(), da = wireguard::IpAddr::Parse(dst).value();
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
  Side a{"10.77.0.1"}, b{"10.77.0.2"};
  auto tunA = std::make_shared<tun::MemoryTun>("a"), tunB = std::make_shared<tun::MemoryTun>("b");
  a.build(tunA, net->NewBind(*wireguard::IpAddr::Parse("192.0.2.1")));
  b.build(tunB, net->NewBind(*wireguard::IpAddr::Parse("192.0.2.2")));
  // Nothing may take the in-memory path: only the relay joins the two.
  net->SetFilter([](wireguard::MemoryNetwork::Datagram&) { return false; });
  ASSERT_TRUE(a.dev->IpcSet(a.config(b, relay.URL())));
  ASSERT_TRUE(b.dev->IpcSet(b.config(a, relay.URL())));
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

  EXPECT_NE(a.dev->IpcGet().value().find("endpoint=" + b.endpoint(relay.URL()) + "\n"), std::string::npos);
  EXPECT_GT(b.mgr->Stats().RecvPackets, 0u);
  a.close();
  b.close();
}

class RelayNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }

  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    if (!std::filesystem::exists(kPing)) GTEST_SKIP() << kPing << " is not installed";
  }
  void TearDown() override {
    a.close();
    b.close();
    relay.reset();
  }

  static constexpr const char* kPing = "/usr/bin/ping";
  // Declared first, so removed last.
  testsupport::NetnsLab lab{"hvd"};
  std::unique_ptr<DerpRelay> relay;
  Side a{"10.77.0.1"}, b{"10.77.0.2"};

  // Builds side `s` inside `ns` with a Linux TUN device and a UDP inner bind.
  void buildIn(const std::string& ns, Side& s, const std::string& ifname, const std::string& config) {
    ASSERT_TRUE(testsupport::RunInNetns(ns, [&] {
      auto tun = tun::LinuxTun::Create(ifname);
      ASSERT_TRUE(tun) << tun.error().Text();
      s.build(std::shared_ptr<tun::Device>(std::move(*tun)), std::make_shared<wireguard::UdpBind>());
      ASSERT_TRUE(s.dev->IpcSet(config));
      ASSERT_TRUE(s.dev->Up());  // the UDP socket is made here, inside the namespace
    }));
    ASSERT_TRUE(lab.Ip(ns, {"addr", "add", s.tunnelIp + "/24", "dev", ifname}));
  }
};

TEST_F(RelayNetns, DevicesThatReachOnlyTheRelayPingEachOther) {
  auto nsR = lab.Add("R").value(), nsA = lab.Add("A").value(), nsB = lab.Add("B").value();
  ASSERT_TRUE(lab.Link(nsA, "172.29.1.1/24", nsR, "172.29.1.254/24"));
  ASSERT_TRUE(lab.Link(nsB, "172.29.2.1/24", nsR, "172.29.2.254/24"));
  // The relay answers on one address both sides route to; the relay's
  // namespace forwards nothing, so A and B cannot reach each other.
  ASSERT_TRUE(lab.Ip(nsR, {"addr", "add", "172.29.0.1/32", "dev", "lo"}));
  ASSERT_TRUE(lab.Ip(nsA, {"route", "add", "172.29.0.1/32", "via", "172.29.1.254"}));
  ASSERT_TRUE(lab.Ip(nsB, {"route", "add", "172.29.0.1/32", "via", "172.29.2.254"}));
  ASSERT_TRUE(testsupport::RunInNetns(nsR, [&] {
    DerpRelay::Options o;
    o.address = "172.29.0.1";
    relay = std::make_unique<DerpRelay>(o);
  }));
  std::string url = relay->URL();
  ASSERT_EQ(url.substr(0, 8), "https://");

  buildIn(nsA, a, lab.Name("tA"), a.config(b, url));
  if (HasFatalFailure()) return;
  buildIn(nsB, b, lab.Name("tB"), b.config(a, url));
  if (HasFatalFailure()) return;
  EXPECT_FALSE(lab.Exec(nsA, kPing, {"-c", "1", "-W", "1", "172.29.2.1"})) << "A must not reach B directly";

  // Each ping waits up to 30 s, for the relay connections and the handshake.
  auto ab = lab.Exec(nsA, kPing, {"-c", "3", "-i", "0.2", "-w", "30", "10.77.0.2"});
  EXPECT_TRUE(ab) << (ab ? "" : ab.error().Text());
  auto ba = lab.Exec(nsB, kPing, {"-c", "3", "-i", "0.2", "-w", "30", "10.77.0.1"});
  EXPECT_TRUE(ba) << (ba ? "" : ba.error().Text());

  auto got = a.dev->IpcGet().value();
  EXPECT_NE(got.find("endpoint=" + b.endpoint(url) + "\n"), std::string::npos) << got;
  EXPECT_GT(a.mgr->Stats().SentPackets, 0u);
  EXPECT_GT(a.mgr->Stats().RecvPackets, 0u);
  EXPECT_EQ(a.mgr->Stats().SendErrors, 0u);
}

}  // namespace
}  // namespace holvane::derp
