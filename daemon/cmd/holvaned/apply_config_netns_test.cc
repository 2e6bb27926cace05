// A peer configuration from the stand-in control plane, fetched by the
// real control client over HTTPS and applied to the real tunnel interface
// in a namespace of its own: our WireGuard device takes the text, the
// kernel holds the host routes, and a peer the control plane drops leaves
// both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "control/client.h"
#include "holvaned/apply_config.h"
#include "testsupport/control_plane.h"
#include "testsupport/test_ca.h"
#include "tun/linux_interface.h"
#include "tun/testing.h"

namespace holvane::daemon {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;
using testsupport::ControlPlane;

class ApplyOnTunnel : public ::testing::Test {
 protected:
  // Runs before the fixture's members are built, so the CA is trusted before any client here opens
  // an HTTPS connection.
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }

  void SetUp() override {
    HOLVANE_NEEDS_NETNS_AND_NFT();
    auto made = lab.Add("N");
    ASSERT_TRUE(made) << made.error().Text();
    ns = *made;
  }
  void TearDown() override {
    // Closed in the namespace it was created in, while `lab` still exists. `iface` is null when
    // the test ended before creating it.
    if (iface) (void)testsupport::RunInNetns(ns, [&] { (void)iface->Close(); });
  }

  // A peer of its own user, registered with a relay node key.
  void addPeer(const std::string& user) {
    auto keys = wg::GenerateKeyPair().value();
    control.AddUser(user, "User " + user, {user + "-token"});
    control::Client c(control.URL(), user + "-token", keys.PublicKeyBase64());
    // The node key is the public half of a second, throwaway key pair, in hex; the peer's
    // WireGuard key stays in base64.
    control::RegisterRequest req{keys.PublicKeyBase64(), user, "linux",
                                 "nodekey:" + HexEncode(wg::GenerateKeyPair()->Public)};
    auto reg = c.Register(Context::Background(), req);
    ASSERT_TRUE(reg) << reg.error().Text();
    peerKeys[user] = keys.PublicKeyBase64();
  }
  control::PeerConfig fetch() {
    auto c = self.FetchConfig(Context::Background(), "");
    EXPECT_TRUE(c) << c.error().Text();
    // A failed fetch yields an empty configuration, so the caller's check on the number of peers
    // stops the test.
    return c ? *c : control::PeerConfig{};
  }
  void apply(const control::PeerConfig& c) {
    // Routes belong to a network namespace, so the apply has to run in the one that holds the
    // interface.
    ASSERT_TRUE(testsupport::RunInNetns(ns, [&] {
      auto r = applyConfig(*iface, table, keys.Private, selfAddrs, c, log);
      ASSERT_TRUE(r) << r.error().Text();
    }));
  }
  std::vector<std::string> ipcLines(std::string_view prefix) {
    auto got = iface->GetIPC();
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    for (const auto& l : tun::testing::Lines(got ? *got : "")) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> hostRoutes() {
    auto r = lab.Ip(ns, {"-4", "route", "show", "dev", "utun"});
    EXPECT_TRUE(r) << r.error().Text();
    // The first word of a route line is its destination, and `ip` prints a /32 without its length,
    // so the result compares directly with the peers' IP4 texts.
    return tun::testing::FirstWords(r ? r->out : "");
  }

  testsupport::NetnsLab lab{"hva"};
  std::string ns;
  // Members are initialised in this order: `control` needs `server`, while `self` needs both
  // `control` and `keys`.
  testsupport::HttpServer server;
  ControlPlane control{server};
  wg::KeyPair keys = wg::GenerateKeyPair().value();
  control::Client self{control.URL(), ControlPlane::kUserToken, keys.PublicKeyBase64()};
  std::map<std::string, std::string> peerKeys;  // user -> peer key text
  routing::Table table;
  // Both addresses stay invalid until the test fills them in from the registration reply.
  routing::SelfAddresses selfAddrs{keys.Public, IpAddr(), IpAddr(), {}};
  std::unique_ptr<tun::Interface> iface;
  std::vector<std::string> lines;
  logging::LogFunc log = [this](std::string_view m) { lines.emplace_back(m); };
};

TEST_F(ApplyOnTunnel, ThreeRelayedPeersThenTwo) {
  control.SetRelays({{"relay.test", 443, "lab"}});
  auto reg = self.Register(Context::Background(), {keys.PublicKeyBase64(), "self", "linux"});
  ASSERT_TRUE(reg) << reg.error().Text();
  selfAddrs.v4 = IpAddr::Parse(reg->Peer.IP4).value();
  selfAddrs.v6 = IpAddr::Parse(reg->Peer.IP6).value();
  for (const char* u : {"u2", "u3", "u4"}) ASSERT_NO_FATAL_FAILURE(addPeer(u));
  control.AddNetwork("lab", {ControlPlane::kUserID, "u2", "u3", "u4"});
  // u3 gets an endpoint that does not parse. routeOf logs it and keeps the peer, so u3 still
  // counts in every check of the first apply.
  control.SetPeerRoute(peerKeys["u3"], {std::nullopt, "not-an-endpoint", std::nullopt});

  ASSERT_TRUE(testsupport::RunInNetns(ns, [&] {
    auto made = tun::NewWithBind(
        "utun",
        {IpPrefix(IpAddr::Parse(reg->Peer.IP4).value(), 32), IpPrefix(IpAddr::Parse(reg->Peer.IP6).value(), 128)},
        tun::testing::TestBind());
    ASSERT_TRUE(made) << made.error().Text();
    iface = std::move(*made);
    ASSERT_TRUE(iface->Up());
  }));
  ASSERT_TRUE(iface);

  auto three = fetch();
  ASSERT_EQ(three.Peers.size(), 3u);
  ASSERT_NO_FATAL_FAILURE(apply(three));
  std::string badID;
  for (const auto& p : three.Peers) {
    if (p.PublicKey == peerKeys["u3"]) badID = p.ID;
  }
  EXPECT_THAT(lines, Contains(StartsWith("peer " + badID + R"(: invalid endpoint "not-an-endpoint": )")));
  // The first number counts the configured peers, the second the kept routes with an IPv4 address;
  // equal numbers show that no peer was refused.
  EXPECT_THAT(lines, Contains("applied wg config: 3 peers, 3 v4 routes"));
  EXPECT_EQ(ipcLines("public_key=").size(), 3u);
  auto endpoints = ipcLines("endpoint=");
  EXPECT_EQ(endpoints.size(), 3u);
  // u3 is included: without a direct address its endpoint is the relay too.
  for (const auto& e : endpoints) EXPECT_THAT(e, StartsWith("endpoint=derp://"));
  std::vector<std::string> want;
  for (const auto& p : three.Peers) want.push_back(p.IP4);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hostRoutes(), want);

  // Naming the network again without u4 is what drops that peer from the next fetch.
  control.AddNetwork("lab", {ControlPlane::kUserID, "u2", "u3"});
  auto two = fetch();
  ASSERT_EQ(two.Peers.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(apply(two));
  // `lines` still holds the first apply's messages, so only the last one is compared.
  EXPECT_EQ(lines.back(), "applied wg config: 2 peers, 2 v4 routes");
  auto keysLeft = ipcLines("public_key=");
  EXPECT_EQ(keysLeft.size(), 2u);
  // The device reports keys in hex while peerKeys holds base64, hence the conversion.
  EXPECT_THAT(keysLeft, ::testing::Not(Contains("public_key=" + HexEncode(Base64Decode(peerKeys["u4"]).value()))));
  want.clear();
  for (const auto& p : two.Peers) want.push_back(p.IP4);
  std::sort(want.begin(), want.end());
  // u4's host route must be gone and the other two still there, which shows that the sync removes
  // routes as well as adding them.
  EXPECT_EQ(hostRoutes(), want);
}

}  // namespace
}  // namespace holvane::daemon
