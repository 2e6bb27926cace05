// Configuration apply on a fake tunnel interface: what each peer record
// becomes, the log lines, the texts and routes handed to the interface,
// and what a failing interface leaves.
#include "holvaned/apply_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "derp/constants.h"
#include "derp/endpoint.h"
#include "routing/testing.h"
#include "tun/fake_interface.h"

namespace holvane::daemon {
namespace {

using routing::PeerRoute;
using routing::testing::Ip;
using routing::testing::NodeKey;
using routing::testing::TestKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keys 0xee and 0xef belong to this device. Test peers are numbered from 1 to 43, so a peer
// collides with the device only where a test arranges it.
const wg::Key kPrivate = TestKey(0xee);
// This device: its key and the addresses registration gave it.
const routing::SelfAddresses kSelf{TestKey(0xef), Ip("198.18.0.250"), Ip("fd7a::250"), {}};

// The base64 form in which a record carries a key. Expected values use the raw TestKey(n), so
// comparing them also checks the decoding.
std::string keyText(uint8_t n) { return Base64Encode(TestKey(n)); }

control::RemotePeer peer(uint8_t n) {
  control::RemotePeer p;
  p.ID = "p" + std::to_string(n);
  p.PublicKey = keyText(n);
  p.IP4 = "198.18.0." + std::to_string(n);
  p.IP6 = "fd7a::" + std::to_string(n);
  p.Name = "device-" + std::to_string(n);
  p.DERPNodeKey = NodeKey(n);
  p.DERPURL = "https://relay.test/derp";
  return p;
}

class ApplyConfig : public ::testing::Test {
 protected:
  tun::FakeInterface iface;
  routing::Table table;
  std::vector<std::string> lines;
  // Each line is copied into a string, because the view need not outlive the call.
  logging::LogFunc log = [this](std::string_view m) { lines.emplace_back(m); };

  // The interface and table last for the whole test, so repeated calls act as successive
  // configurations of one running device.
  Result<void> apply(const control::PeerConfig& c) { return applyConfig(iface, table, kPrivate, kSelf, c, log); }
  // A set, so the comparison ignores the order in which routes were added.
  std::set<IpAddr> routes(std::vector<std::string> texts) {
    std::set<IpAddr> out;
    for (const auto& t : texts) out.insert(Ip(t));
    return out;
  }
};

TEST(FirstRelayURL, IsMadeFromTheFirstEntryOnly) {
  struct Case {
    std::vector<control::RelayEntry> relays;
    std::string want;
  };
  // An empty host in the first entry gives no URL even when the second entry is usable. Port 443
  // selects https and stays in the text; other ports give http, and 0 or -1 leaves the port out.
  const Case cases[] = {
      {{}, ""},
      {{{"", 443, "a"}, {"relay.b.test", 443, "b"}}, ""},
      {{{"relay.a.test", 443, "a"}, {"relay.b.test", 80, "b"}}, "https://relay.a.test:443/derp"},
      {{{"relay.a.test", 0, "a"}}, "http://relay.a.test/derp"},
      {{{"relay.a.test", -1, "a"}}, "http://relay.a.test/derp"},
      {{{"relay.a.test", 8443, "a"}}, "http://relay.a.test:8443/derp"},
      {{{"fd00::1", 3340, "a"}}, "http://[fd00::1]:3340/derp"},
      {{{"fd00::1", 0, "a"}}, "http://fd00::1/derp"},
  };
  for (const auto& c : cases) {
    // The label must not index an empty relay list, which is the first case.
    EXPECT_EQ(firstRelayURL(c.relays), c.want) << (c.relays.empty() ? "(none)" : c.relays[0].Hostname);
  }
}

TEST_F(ApplyConfig, EveryPeerRecordBecomesARouteOrIsSkipped) {
  control::PeerConfig c;
  c.Relays = {{"relay.default.test", 443, "r"}};
  control::RemotePeer full = peer(1);
  full.UserID = "u1";
  full.DisplayName = "Ada";
  full.LastSeen = 1700000000;
  full.DERPURL = "";  // takes the default relay
  full.Endpoint = "[2001:db8::1]:41641";
  // Key 9 belongs to no listed peer; the hop is kept all the same.
  full.NextHopPublicKey = keyText(9);
  control::RemotePeer badKey = peer(2);
  badKey.PublicKey = "AAAA";  // base64, but 3 bytes
  control::RemotePeer notBase64 = peer(3);
  notBase64.PublicKey = "not base64!";
  control::RemotePeer badEndpoint = peer(4);
  badEndpoint.Endpoint = "192.0.2.4";
  control::RemotePeer badHop = peer(5);
  badHop.NextHopPublicKey = "AAAA";
  control::RemotePeer swapped = peer(6);
  // With IP6 empty as well, this shows that the address is neither moved to the IPv6 field nor
  // refused.
  swapped.IP4 = "fd7a::66";
  swapped.IP6 = "";
  swapped.DERPNodeKey = "";
  c.Peers = {full, badKey, notBase64, badEndpoint, badHop, swapped};

  ASSERT_TRUE(apply(c));
  // A bad public key drops the record, while a bad endpoint or next hop costs only that field. An
  // empty node key, as in p6, is no error and logs nothing. The last line counts the records
  // received, skipped ones included: 6 peers, but only p1, p4 and p5 have IPv4 routes.
  EXPECT_THAT(lines, ElementsAre("skip peer p2: invalid public key", "skip peer p3: invalid public key",
                                 R"(peer p4: invalid endpoint "192.0.2.4": invalid endpoint 192.0.2.4: missing port)",
                                 "peer p5: invalid next_hop_public_key", "applied wg config: 6 peers, 3 v4 routes"));
  auto all = table.All();
  ASSERT_EQ(all.size(), 4u);
  PeerRoute want1;
  want1.PublicKey = TestKey(1);
  want1.ID = "p1";
  want1.Name = "device-1";
  want1.UserID = "u1";
  want1.DisplayName = "Ada";
  want1.VPN4 = Ip("198.18.0.1");
  want1.VPN6 = Ip("fd7a::1");
  want1.NextHop = TestKey(9);
  want1.DirectAddr = AddrPort::Parse("[2001:db8::1]:41641").value();
  want1.DERPURL = "https://relay.default.test:443/derp";
  want1.DERPNodeKey = NodeKey(1);
  want1.LastSeen = 1700000000;
  // Whole-record equality: a field that the apply forgets to carry over fails here.
  EXPECT_EQ(all[0], want1);
  EXPECT_EQ(all[1].ID, "p4");
  EXPECT_FALSE(all[1].DirectAddr);
  EXPECT_EQ(all[2].ID, "p5");
  EXPECT_FALSE(all[2].NextHop);
  EXPECT_EQ(all[3].ID, "p6");
  EXPECT_EQ(all[3].VPN4, Ip("fd7a::66"));
  EXPECT_FALSE(all[3].VPN6.Valid());
  EXPECT_EQ(iface.V4Routes(), routes({"198.18.0.1", "198.18.0.4", "198.18.0.5"}))
      << "an IPv6 address in ip4 gets no IPv4 route";
  // The device gets everything in a single text, and the table still builds that same text
  // afterwards.
  ASSERT_EQ(iface.Texts().size(), 1u);
  EXPECT_EQ(iface.Texts()[0], table.BuildIPCConfig(kPrivate));
}

// Records the address rules refuse are skipped whole, each with its line;
// a relay the relay manager could not use leaves its peer without one.
TEST_F(ApplyConfig, HostileRecordsAreSkippedAndMalformedRelaysDropped) {
  control::PeerConfig c;
  control::RemotePeer lan = peer(2), own = peer(3), ourKey = peer(4), taken = peer(5), badNode = peer(6),
                      badURL = peer(7);
  lan.IP4 = "192.168.1.1";
  // The same IPv4 address as in kSelf.
  own.IP4 = "198.18.0.250";
  ourKey.PublicKey = Base64Encode(TestKey(0xef));
  // The address of peer(1), which is listed earlier and keeps it.
  taken.IP4 = "198.18.0.1";
  badNode.DERPNodeKey = "nodekey:zz";
  badURL.DERPURL = "::::";
  c.Peers = {peer(1), lan, own, ourKey, taken, badNode, badURL};
  ASSERT_TRUE(apply(c));
  // The lines for p6 and p7 come first although those records are listed last: fields are parsed
  // for all the records before the address rules run over them.
  EXPECT_THAT(
      lines,
      ElementsAre(R"(peer p6: invalid derp_node_key "nodekey:zz": key hex has the wrong size, got 2 want 64)",
                  R"(peer p7: invalid derp_url: parse derp relay URL "::::": missing scheme)",
                  "skip peer p2: 192.168.1.1 outside the VPN pool 198.18.0.0/15",
                  "skip peer p3: 198.18.0.250 is this device's own address", "skip peer p4: this device's own key",
                  "skip peer p5: 198.18.0.1 already belongs to peer p1", "applied wg config: 7 peers, 3 v4 routes"));
  auto all = table.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "p1");
  EXPECT_TRUE(all[0].HasRelayPair());
  // The relay URL and node key stand or fall together. p6 had a good URL and p7 a good node key,
  // yet both fields end up empty in each.
  for (const auto& r : {all[1], all[2]}) {
    EXPECT_EQ(r.DERPURL, "") << r.ID;
    EXPECT_EQ(r.DERPNodeKey, "") << r.ID;
  }
  EXPECT_EQ(iface.V4Routes(), routes({"198.18.0.1", "198.18.0.6", "198.18.0.7"}));
  EXPECT_THAT(iface.Texts().back(), ::testing::Not(HasSubstr("192.168.1.1")));
}

TEST_F(ApplyConfig, ADefaultRelayComesOnlyFromAFirstEntryWithAHost) {
  control::PeerConfig c;
  // The second entry is usable, but it must not stand in for a first entry without a host.
  c.Relays = {{"", 443, "a"}, {"relay.second.test", 443, "b"}};
  control::RemotePeer p = peer(1);
  p.DERPURL = "";
  control::RemotePeer noNode = peer(2);
  noNode.DERPURL = "";
  noNode.DERPNodeKey = "";
  c.Peers = {p, noNode};
  ASSERT_TRUE(apply(c));
  for (const auto& r : table.All()) EXPECT_EQ(r.DERPURL, "") << r.ID;

  c.Relays = {{"relay.first.test", 0, "a"}};
  ASSERT_TRUE(apply(c));
  auto all = table.All();
  EXPECT_EQ(all[0].DERPURL, "http://relay.first.test/derp");
  EXPECT_EQ(all[1].DERPURL, "") << "without a node key no relay is assumed";
}

// The fault: a relay client for every relay URL the configuration names,
// so that a thousand URLs ran the daemon out of descriptors. The first
// kMaxRelayClients distinct URLs in the order of the records are kept, for
// every peer that names one of them; a peer whose relay is past them keeps
// its node key and its other paths but no relay.
TEST_F(ApplyConfig, TheRelaysPastTheBoundAreLeftOut) {
  const size_t kMax = derp::kMaxRelayClients;
  auto url = [](size_t i) { return fmt::format("https://relay-{}.test/derp", i); };
  control::PeerConfig c;
  c.Relays = {{"relay.default.test", 443, "r"}};
  // The default relay, then URLs 1 to kMax - 1: the bound. Then a record
  // naming a URL in use, one whose URL the apply drops anyway (it takes no
  // place), and two past the bound.
  c.Peers.push_back(peer(1));
  c.Peers.back().DERPURL = "";
  // With the default relay this makes exactly kMax distinct URLs: for a bound of 16, peers 2 to 16
  // name URLs 1 to 15. The bound must stay below 40, or these ids would run into those of the four
  // records that follow.
  for (uint8_t i = 2; i <= kMax; i++) {
    c.Peers.push_back(peer(i));
    c.Peers.back().DERPURL = url(i - 1);
  }
  control::RemotePeer again = peer(40), malformed = peer(41), past = peer(42), pastDirect = peer(43);
  // Already named by peer 4, so it needs no new place.
  again.DERPURL = url(3);
  malformed.DERPURL = "::::";
  past.DERPURL = url(kMax);
  pastDirect.DERPURL = url(kMax + 1);
  pastDirect.Endpoint = "192.0.2.43:41641";
  c.Peers.insert(c.Peers.end(), {again, malformed, past, pastDirect});

  RelaysPast said;
  ASSERT_TRUE(applyConfig(iface, table, kPrivate, kSelf, c, log, &said));
  // Counts the distinct usable URLs named, kept or not: the kMax within the bound and the two past
  // it. The malformed one is not counted, and peers counts only p42 and p43.
  EXPECT_EQ(said.urls, kMax + 2);
  EXPECT_EQ(said.peers, 2u);
  std::map<std::string, PeerRoute> byID;
  for (auto& r : table.All()) byID[r.ID] = r;
  // No peer is lost to the bound: kMax peers up to it and the four added after.
  ASSERT_EQ(byID.size(), kMax + 4);
  EXPECT_EQ(byID["p1"].DERPURL, "https://relay.default.test:443/derp");
  EXPECT_EQ(byID["p40"].DERPURL, url(3));
  std::set<std::string> kept;
  for (const auto& [id, r] : byID) {
    if (r.HasRelayPair()) kept.insert(r.DERPURL);
  }
  EXPECT_EQ(kept.size(), kMax);
  for (const std::string id : {"p42", "p43"}) {
    EXPECT_EQ(byID[id].DERPURL, "") << id;
    // Unlike a malformed relay, one past the bound leaves the node key in place.
    EXPECT_EQ(byID[id].DERPNodeKey, NodeKey(id == std::string("p42") ? 42 : 43)) << id;
  }
  EXPECT_EQ(byID["p43"].DirectAddr, AddrPort::Parse("192.0.2.43:41641").value());
  const std::string text = iface.Texts().back();
  for (size_t i : {kMax - 1, kMax, kMax + 1}) {
    // "derp://<the relay URL in base64>/": its endpoints, whatever the key.
    const std::string endpoint = derp::EndpointString(url(i), NodeKey(1)).value();
    EXPECT_EQ(text.find(endpoint.substr(0, endpoint.find('/', 7) + 1)) != std::string::npos, i < kMax) << url(i);
  }

  // Without the bound in view: the same routes.
  ASSERT_TRUE(apply(c));
  EXPECT_EQ(table.Get(TestKey(42))->DERPURL, "");
}

TEST_F(ApplyConfig, AnEmptyConfigurationLeavesNoPeerAndNoRoute) {
  // Set on the table rather than in the configuration, so it must survive every apply.
  table.SetListenPort(51820);
  ASSERT_TRUE(apply({}));
  EXPECT_EQ(iface.Texts().back(), "private_key=" + HexEncode(kPrivate) + "\nlisten_port=51820\n");
  EXPECT_EQ(lines.back(), "applied wg config: 0 peers, 0 v4 routes");

  control::PeerConfig two;
  two.Peers = {peer(1), peer(2)};
  ASSERT_TRUE(apply(two));
  EXPECT_EQ(iface.V4Routes().size(), 2u);
  ASSERT_TRUE(apply({}));
  EXPECT_TRUE(table.All().empty());
  EXPECT_TRUE(iface.V4Routes().empty());
  // The device keeps peers that a text does not mention, so each departed one has to be named with
  // remove=true.
  EXPECT_EQ(iface.Texts().back(), "private_key=" + HexEncode(kPrivate) +
                                      "\nlisten_port=51820\npublic_key=" + HexEncode(TestKey(1)) +
                                      "\nremove=true\npublic_key=" + HexEncode(TestKey(2)) + "\nremove=true\n")
      << "the departed peers leave the device";
  EXPECT_EQ(lines.back(), "applied wg config: 0 peers, 0 v4 routes");
  ASSERT_TRUE(apply({}));
  EXPECT_EQ(iface.Texts().back(), "private_key=" + HexEncode(kPrivate) + "\nlisten_port=51820\n")
      << "once applied, a removal is not repeated";
}

TEST_F(ApplyConfig, ApplyingTwiceGivesTheSameTextAndRoutes) {
  control::PeerConfig c;
  // Listed out of order on purpose; the results must still be the same on both applies.
  c.Peers = {peer(3), peer(1), peer(2)};
  ASSERT_TRUE(apply(c));
  auto first = table.All();
  auto routesFirst = iface.V4Routes();
  ASSERT_TRUE(apply(c));
  ASSERT_EQ(iface.Texts().size(), 2u);
  // The second apply sends the full text again, not an empty difference.
  EXPECT_EQ(iface.Texts()[0], iface.Texts()[1]);
  EXPECT_EQ(table.All(), first);
  EXPECT_EQ(iface.V4Routes(), routesFirst);
  EXPECT_EQ(routesFirst, routes({"198.18.0.1", "198.18.0.2", "198.18.0.3"}));
}

TEST_F(ApplyConfig, AFailingConfigureIsReturnedUnchangedWithTheTableReplaced) {
  control::PeerConfig two;
  two.Peers = {peer(1), peer(2)};
  ASSERT_TRUE(apply(two));
  const Error refused("failed to set endpoint: refused");
  iface.FailConfigure(refused);
  control::PeerConfig one;
  one.Peers = {peer(1)};
  // Cleared so that the check below sees only what the failing apply logs, which is nothing: no
  // "applied" line may appear.
  lines.clear();
  auto r = apply(one);
  ASSERT_FALSE(r);
  // The caller gets the very error the interface gave, with no text put before it.
  EXPECT_TRUE(r.error().Is(refused));
  EXPECT_EQ(r.error().Text(), refused.Text());
  EXPECT_EQ(table.All().size(), 1u) << "the table already holds the new peers";
  // The one call is from the first apply. A failed configure returns before the routes are
  // touched, so they still match the earlier peers.
  EXPECT_EQ(iface.SyncCalls(), 1) << "the routes are not synchronised";
  EXPECT_TRUE(lines.empty());

  // The removal that did not reach the device is sent again.
  iface.FailConfigure(std::nullopt);
  ASSERT_TRUE(apply(one));
  // Peer 2 is already gone from the table by now, so its removal must have been remembered until a
  // configure succeeded.
  EXPECT_THAT(iface.Texts().back(), HasSubstr("public_key=" + HexEncode(TestKey(2)) + "\nremove=true\n"));
  EXPECT_EQ(iface.V4Routes(), routes({"198.18.0.1"}));
}

TEST_F(ApplyConfig, AFailingRouteSyncIsOnlyLogged) {
  iface.FailSync(Error("netlink: operation not permitted"));
  control::PeerConfig c;
  c.Peers = {peer(1)};
  // The apply succeeds although no route was set. The closing line counts the routes wanted, not
  // those installed.
  ASSERT_TRUE(apply(c));
  EXPECT_THAT(lines, ElementsAre("sync peer v4 routes: netlink: operation not permitted (non-fatal; v6 path may "
                                 "still work)",
                                 "applied wg config: 1 peers, 1 v4 routes"));
}

}  // namespace
}  // namespace holvane::daemon
