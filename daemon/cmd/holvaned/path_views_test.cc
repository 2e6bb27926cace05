// Path words, the summary over all peers, the peer records and the
// transport counters.
#include "holvaned/path_views.h"

#include <gtest/gtest.h>

#include "holvaned/daemon.h"
#include "routing/testing.h"

namespace holvane::daemon {
namespace {

using routing::PeerRoute;
using namespace routing::testing;

// Relayed gives the route a relay pair, so ready and relay pair hold at once; ready is tested
// first, and the word is "direct".
PeerRoute direct(uint8_t n) {
  PeerRoute r = Relayed(n);
  r.ICEReady = true;
  return r;
}
// Starts from Addressed, so there is no relay pair unless a test adds one. The error text is there
// for the record test, which checks that a peer's own error is passed through.
PeerRoute pending(uint8_t n) {
  PeerRoute r = Addressed(n);
  r.ICEPending = true;
  r.LastError = "direct-health-lost";
  return r;
}
// A relay pair plus a last error, with neither ready nor pending set, since either of those would
// be chosen before "degraded". The URL can be changed so that the summary test can tell two relays
// apart.
PeerRoute degraded(uint8_t n, std::string url = std::string(kRelayURL)) {
  PeerRoute r = Relayed(n);
  r.DERPURL = url;
  r.LastError = "direct-health-lost";
  return r;
}
PeerRoute relayed(uint8_t n, std::string url) {
  PeerRoute r = Relayed(n);
  r.DERPURL = url;
  return r;
}

// The word is the first condition that holds, so the cases that matter most satisfy several at
// once and pin the order. A change that only reorders the checks in routePath shows up here.
TEST(PathViews, EachRouteHasItsWord) {
  PeerRoute nodeOnly = Addressed(1);
  nodeOnly.DERPNodeKey = NodeKey(1);  // a node key without a relay URL is no relay pair
  PeerRoute errorNoRelay = Addressed(1);
  errorNoRelay.LastError = "lost";
  // Pending, with an error and a next hop: three conditions compete, and the next hop must win.
  PeerRoute pendingBehindHop = pending(1);
  pendingBehindHop.NextHop = TestKey(2);
  PeerRoute pendingAndReady = pending(1);
  pendingAndReady.ICEReady = true;
  // Bare gives "unresolved" by itself, so the IPv6 address alone is what turns the word into
  // "waiting".
  PeerRoute v6Only = Bare(1);
  v6Only.VPN6 = Ip("fd7a::1");
  struct Case {
    const char* name;
    // Optional, so that a case can stand for a missing route; the loop passes nullptr for it.
    std::optional<PeerRoute> route;
    std::string want;
  };
  const Case cases[] = {
      {"no route", std::nullopt, "unresolved"},
      {"a next hop wins over everything", pendingBehindHop, "next-hop"},
      {"pending wins over ready", pendingAndReady, "waiting"},
      {"ready", direct(1), "direct"},
      {"a relay pair with an error", degraded(1), "degraded"},
      {"a relay pair", Relayed(1), "derp"},
      {"a node key alone, with addresses", nodeOnly, "waiting"},
      {"an error without a relay", errorNoRelay, "waiting"},
      {"only an IPv6 address", v6Only, "waiting"},
      {"nothing at all", Bare(1), "unresolved"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routePath(c.route ? &*c.route : nullptr), c.want) << c.name;
  }
}

// Each expected summary is written in member order: relay used, relay URL, path word. In "waiting
// beside a relay", peer 1 gives "waiting" and peer 2 "derp"; waiting ranks higher, so the relay
// counts as not used although its URL is still shown.
TEST(PathViews, TheSummaryFoldsEveryPeer) {
  const std::string a = "https://a.test/derp", b = "https://b.test/derp";
  struct Case {
    const char* name;
    bool active;
    std::vector<PeerRoute> routes;
    RouteSummary want;
  };
  const Case cases[] = {
      {"VPN down, whatever the table holds", false, {Relayed(1)}, {false, "", "inactive"}},
      {"no peers", true, {}, {false, "", "no-peers"}},
      {"every peer direct", true, {direct(1), direct(2)}, {false, "", "direct"}},
      {"one direct, one relayed", true, {direct(1), relayed(2, a)}, {true, a, "derp"}},
      {"the first relay's URL", true, {relayed(1, a), relayed(2, b)}, {true, a, "derp"}},
      {"degraded and direct", true, {direct(1), degraded(2, b)}, {true, b, "degraded"}},
      {"known only by addresses", true, {Addressed(1)}, {false, "", "waiting"}},
      {"waiting beside a relay: the relay's URL, not used", true, {Addressed(1), relayed(2, a)}, {false, a, "waiting"}},
      {"a pending peer's relay URL counts",
       true,
       {[&] {
          // Peer 1 is pending and carries URL b, peer 2 uses relay a. The URL comes from the first
          // peer in route order, not from the one whose word is "derp", so b is expected.
          PeerRoute r = pending(1);
          r.DERPURL = b;
          return r;
        }(),
        relayed(2, a)},
       {false, b, "waiting"}},
      {"unresolved makes it degraded, relay used by a derp peer",
       true,
       {Bare(1), relayed(2, a)},
       {true, a, "degraded"}},
      {"unresolved beside direct", true, {Bare(1), direct(2)}, {false, "", "degraded"}},
      {"next hop and direct", true, {direct(1), Behind(2, 1)}, {false, "", "next-hop"}},
      {"next hop and relay", true, {Behind(2, 1), relayed(1, a)}, {true, a, "derp"}},
      {"degraded over waiting", true, {pending(1), degraded(2, a)}, {true, a, "degraded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteSummary got = summarizeRoutes(c.active, c.routes);
    // The three members are compared one by one, so that a failure says which of them is off.
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.relayUsed, c.want.relayUsed);
    EXPECT_EQ(got.relayURL, c.want.relayURL);
  }
}

// One call with five routes checks the order of the records as well as their content: peers[i]
// must describe the i-th route passed.
TEST(PathViews, PeerRecordsShowEachRoute) {
  // Peer 1 reached through peer 2, with a direct address and a relay URL as well. The path must
  // still be "next-hop", while the other two are shown in their own members.
  PeerRoute full = Behind(1, 2);
  full.UserID = "u1";
  full.DisplayName = "Ada";
  full.Name = "laptop";
  full.DirectAddr = AddrPort::Parse("[2001:db8::1]:41641").value();
  full.DERPURL = std::string(kRelayURL);
  full.LatencyMs = 12.5;
  full.LastSeen = 1700000000;
  PeerRoute swapped = Bare(3);
  // An IPv6 address put in the VPN4 member on purpose. The record copies each member to its own
  // place without looking at the address family, so it comes out as IP4 and IP6 stays empty.
  swapped.VPN4 = Ip("fd7a::3");
  auto peers = connectedPeers({full, direct(4), pending(5), Addressed(6), swapped});
  ASSERT_EQ(peers.size(), 5u);

  // Members not set here keep their defaults, and comparing the whole record checks those too. The
  // direct address, for one, must appear as the candidate endpoint and not as Endpoint.
  ipc::ConnectedPeer want;
  want.PublicKey = Base64Encode(TestKey(1));
  want.UserID = "u1";
  want.DisplayName = "Ada";
  want.Name = "laptop";
  want.IP4 = "198.18.0.1";
  want.IP6 = "fd7a::1";
  want.Path = "next-hop";
  want.CandidateEndpoint = "[2001:db8::1]:41641";
  want.RelayURL = std::string(kRelayURL);
  want.NextHop = Base64Encode(TestKey(2));
  want.LatencyMs = 12.5;
  want.LastSeenSecs = 1700000000;
  EXPECT_EQ(peers[0], want);

  // A ready and a pending peer both show the endpoint "ice"; only Direct tells them apart.
  EXPECT_TRUE(peers[1].Direct);
  EXPECT_EQ(peers[1].Endpoint, "ice");
  EXPECT_EQ(peers[1].LastError, "");
  EXPECT_FALSE(peers[2].Direct);
  EXPECT_EQ(peers[2].Path, "waiting");
  EXPECT_EQ(peers[2].Endpoint, "ice");
  EXPECT_EQ(peers[2].LastError, "direct-health-lost");
  // Addressed sets no error, so "no-derp-route" is filled in for it, whereas peers[2] above is
  // waiting too but keeps the error it had.
  EXPECT_EQ(peers[3].Path, "waiting");
  EXPECT_EQ(peers[3].LastError, "no-derp-route") << "a peer known only by its addresses";
  EXPECT_EQ(peers[3].Endpoint, "");
  EXPECT_EQ(peers[4].IP4, "fd7a::3");
  EXPECT_EQ(peers[4].IP6, "");
}

TEST(PathViews, TransportCountersComeFromTheManagersThatExist) {
  ipc::TransportStats none = transportStats(nullptr, nullptr);
  EXPECT_EQ(none, ipc::TransportStats{.MTU = 1280});

  // Every counter has a value of its own, so two members swapped in the copy would show. The
  // expected record is the MTU, then 11 to 21 from ICE, then 1 to 7 from the relay.
  derp::Stats relay{1, 2, 3, 4, 5, 6, 7};
  ice::Stats direct{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  ipc::TransportStats both = transportStats(&relay, &direct);
  EXPECT_EQ(both, (ipc::TransportStats{1280, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 1, 2, 3, 4, 5, 6, 7}));

  // The record's own view: no managers before connect.
  Daemon d;
  // Held to the end of the test, because the managers are set and transportStatsLocked is called
  // under it.
  std::lock_guard lk(d.connMu);
  EXPECT_EQ(d.transportStatsLocked(), none);
  d.derpMgr = std::make_shared<derp::Manager>(derp::NodePrivate{}, nullptr);
  const uint8_t pkt[] = {1, 2, 3};
  // A send without a relay URL fails, and the failure is counted. That gives a non-zero counter
  // without any network.
  EXPECT_FALSE(d.derpMgr->Send(Context::Background(), "", NodeKey(1), pkt));
  ipc::TransportStats counted = d.transportStatsLocked();
  EXPECT_EQ(counted.DERPSendErrors, 1u);
  EXPECT_EQ(counted.MTU, 1280);
  EXPECT_EQ(counted.ICESendErrors, 0u);

  // And the ICE manager's, once there is one.
  d.iceMgr = ice::NewManager(Base64Encode(TestKey(9)), {}, nullptr, nullptr, nullptr, [](std::string_view) {});
  // Two failed sends here against one on the relay: the counts 2 and 1 differ, so a mix-up of the
  // two managers' counters cannot pass.
  EXPECT_FALSE(d.iceMgr->Send(Base64Encode(TestKey(1)), pkt));
  EXPECT_FALSE(d.iceMgr->Send(Base64Encode(TestKey(2)), pkt));
  counted = d.transportStatsLocked();
  EXPECT_EQ(counted.ICESendErrors, 2u);
  EXPECT_EQ(counted.DERPSendErrors, 1u);
  (void)d.iceMgr->Close();  // its tasks end before the record goes
}

}  // namespace
}  // namespace holvane::daemon
