// The tunnel address rules: our own registered addresses, and which peer
// records are kept, each refused one with its reason.
#include "routing/address_rules.h"

#include <gtest/gtest.h>

#include "routing/testing.h"

namespace holvane::routing {
namespace {

using testing::Ip;
using testing::TestKey;

TEST(OwnAddresses, LieInThePool) {
  struct Case {
    const char* ip;
    bool v6;
    const char* want;  // "" when accepted
  } cases[] = {
      {"198.18.0.2", false, ""},
      {"198.19.255.254", false, ""},
      {"198.17.255.255", false, "198.17.255.255 outside the VPN pool 198.18.0.0/15"},
      {"192.168.1.20", false, "192.168.1.20 outside the VPN pool 198.18.0.0/15"},
      {"fd7a::2", false, "fd7a::2 is not an IPv4 address"},
      {"::ffff:198.18.0.2", false, "::ffff:198.18.0.2 is not an IPv4 address"},
      {"fd7a:686c:766e::2", true, ""},
      {"fc00::1", true, ""},
      {"2001:db8::7", true, "2001:db8::7 is not a unique local IPv6 address (fc00::/7)"},
      {"fe80::1", true, "fe80::1 is not a unique local IPv6 address (fc00::/7)"},
      {"ff02::1", true, "ff02::1 is not a unique local IPv6 address (fc00::/7)"},
      {"fd7a::2%1", true, "fd7a::2%1 is not a unique local IPv6 address (fc00::/7)"},
      {"198.18.0.2", true, "198.18.0.2 is not an IPv6 address"},
  };
  for (const auto& c : cases) {
    auto r = c.v6 ? CheckOwnIP6(Ip(c.ip)) : CheckOwnIP4(Ip(c.ip));
    // Success is turned into the empty text, so one comparison catches a wrong verdict as well as
    // a wrong message.
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.ip;
  }
}

TEST(PeerRoutes, AreKeptOnlyWithTheirOwnAddressesInThePool) {
  // The device's IPv6 address sets the /48 that peers must lie in: the first three groups,
  // fd7a:686c:766e, have to match, so fd7a:686c:766f::3 falls just outside. The host routes are
  // left empty, so no refusal here comes from them.
  const SelfAddresses self{TestKey(0xee), Ip("198.18.0.1"), Ip("fd7a:686c:766e::1"), {}};
  // An empty text leaves its field unset, which stands for an absent address. The first text goes
  // into VPN4 whatever its family; the case with an IPv6 address in ip4 relies on that.
  auto at = [](uint8_t n, const char* v4, const char* v6 = "") {
    PeerRoute r = testing::Bare(n);
    if (*v4) r.VPN4 = Ip(v4);
    if (*v6) r.VPN6 = Ip(v6);
    return r;
  };
  // One peer at a time after an honest first one at .2, which each case
  // may clash with.
  struct Case {
    const char* name;
    PeerRoute route;
    const char* want;  // the reason, "" when kept
  } cases[] = {
      {"in the pool", at(3, "198.18.0.3", "fd7a:686c:766e::3"), ""},
      {"no address at all", at(3, ""), ""},
      {"an IPv6 address in ip4, inside our /48", at(3, "fd7a:686c:766e::3"), ""},
      {"a LAN host", at(3, "192.168.1.1"), "192.168.1.1 outside the VPN pool 198.18.0.0/15"},
      {"a resolver on loopback", at(3, "127.0.0.53"), "127.0.0.53 outside the VPN pool 198.18.0.0/15"},
      {"unspecified", at(3, "0.0.0.0"), "0.0.0.0 outside the VPN pool 198.18.0.0/15"},
      {"broadcast", at(3, "255.255.255.255"), "255.255.255.255 outside the VPN pool 198.18.0.0/15"},
      {"multicast", at(3, "224.0.0.251"), "224.0.0.251 outside the VPN pool 198.18.0.0/15"},
      {"IPv6 outside our /48", at(3, "198.18.0.3", "fd7a:686c:766f::3"),
       "fd7a:686c:766f::3 outside this device's IPv6 /48 fd7a:686c:766e::/48"},
      {"IPv6 of the internet", at(3, "198.18.0.3", "2001:db8::3"),
       "2001:db8::3 outside this device's IPv6 /48 fd7a:686c:766e::/48"},
      {"IPv6 multicast", at(3, "198.18.0.3", "ff02::1"), "ff02::1 outside this device's IPv6 /48 fd7a:686c:766e::/48"},
      {"IPv6 with a zone", at(3, "198.18.0.3", "fd7a:686c:766e::3%2"), "fd7a:686c:766e::3%2 carries a zone"},
      {"our own IPv4 address", at(3, "198.18.0.1"), "198.18.0.1 is this device's own address"},
      {"our own IPv6 address", at(3, "198.18.0.3", "fd7a:686c:766e::1"),
       "fd7a:686c:766e::1 is this device's own address"},
      {"another peer's IPv4 address", at(3, "198.18.0.2"), "198.18.0.2 already belongs to peer peer-2"},
      {"another peer's IPv6 address", at(3, "198.18.0.3", "fd7a:686c:766e::2"),
       "fd7a:686c:766e::2 already belongs to peer peer-2"},
      {"our own key", at(0xee, "198.18.0.3"), "this device's own key"},
  };
  for (const auto& c : cases) {
    auto got = CheckPeerRoutes({at(2, "198.18.0.2", "fd7a:686c:766e::2"), c.route}, self);
    ASSERT_FALSE(got.kept.empty()) << c.name;
    // A clash is charged to the later record: the peer that came first keeps its place.
    EXPECT_EQ(got.kept[0].PublicKey, TestKey(2)) << c.name;
    if (*c.want == 0) {
      EXPECT_EQ(got.kept.size(), 2u) << c.name;
      EXPECT_TRUE(got.refused.empty()) << c.name;
    } else {
      EXPECT_EQ(got.kept.size(), 1u) << c.name;
      // Stops here when the count is wrong, because the next lines read element 0.
      ASSERT_EQ(got.refused.size(), 1u) << c.name;
      EXPECT_EQ(got.refused[0].peerID, c.route.ID) << c.name;
      EXPECT_EQ(got.refused[0].reason, c.want) << c.name;
    }
  }
}

TEST(PeerRoutes, WithoutAnIPv6AddressOfOurOwnNoPeerHasOne) {
  const SelfAddresses self{TestKey(0xee), Ip("198.18.0.1"), IpAddr(), {}};
  PeerRoute v4only = testing::Bare(2), v6 = testing::Bare(3);
  v4only.VPN4 = Ip("198.18.0.2");
  v6.VPN4 = Ip("198.18.0.3");
  v6.VPN6 = Ip("fd7a::3");
  auto got = CheckPeerRoutes({v4only, v6}, self);
  ASSERT_EQ(got.kept.size(), 1u);
  EXPECT_EQ(got.kept[0].ID, "peer-2");
  ASSERT_EQ(got.refused.size(), 1u);
  EXPECT_EQ(got.refused[0].reason, "fd7a::3 is IPv6, and this device has no IPv6 address");
}

// The list is peer 2 at .2, peer 3 at .2, peer 2 at .22. If the first record counted, peer 3 would
// be refused for an address that already belongs to peer 2. Since a repeated key is judged by its
// last record, .2 is free, nothing is refused, and the result follows the position of those last
// records: peer 3, then peer 2.
TEST(PeerRoutes, ARepeatedKeyCountsOnceAtItsLastRecord) {
  const SelfAddresses self{TestKey(0xee), Ip("198.18.0.1"), Ip("fd7a::1"), {}};
  PeerRoute first = testing::Addressed(2), again = testing::Addressed(2), other = testing::Addressed(3);
  again.VPN4 = Ip("198.18.0.22");
  other.VPN4 = Ip("198.18.0.2");  // the address the repeated key left
  auto got = CheckPeerRoutes({first, other, again}, self);
  EXPECT_TRUE(got.refused.empty());
  ASSERT_EQ(got.kept.size(), 2u);
  EXPECT_EQ(got.kept[0].PublicKey, TestKey(3));
  EXPECT_EQ(got.kept[1].VPN4, Ip("198.18.0.22"));
}

// A host on a LAN that holds a network of the pool (one half of it on a
// second link) and a /64 of our own IPv6 /48, with the tunnel up: its /48
// and a peer's host route are ours and do not count, nor do the default
// routes, nor the halves of the default that another VPN put on vpn0.
TEST(HostRoutes, AddressesTheHostRoutesThroughAnotherLinkAreRefused) {
  auto route = [](const char* dst, const char* dev) { return tun::HostRoute{IpPrefix::Parse(dst).value(), dev}; };
  const HostRoutes host{
      {route("0.0.0.0/0", "eth0"), route("::/0", "eth0"), route("0.0.0.0/1", "vpn0"), route("128.0.0.0/1", "vpn0"),
       route("::/1", "vpn0"), route("8000::/1", "vpn0"), route("198.18.7.0/24", "eth0"),
       route("198.18.7.128/25", "eth1"), route("fd7a:686c:766e:5::/64", "eth0"), route("fd99:1::/48", "eth0"),
       route("fd7a:686c:766e::/48", "utun"), route("198.18.0.9/32", "utun"), route("198.18.0.0/15", "utun")},
      "utun"};
  const SelfAddresses self{TestKey(0xee), Ip("198.18.0.1"), Ip("fd7a:686c:766e::1"), host};
  // Says which check judges the address. fd99:1:0:7::5 is tried as our own, since as a peer's it
  // would already fail for lying outside the /48.
  enum Who { kOwn, kPeer };
  struct Case {
    Who who;
    const char* ip;
    const char* want;  // the reason, "" when kept
  } cases[] = {
      {kOwn, "198.18.7.5", "198.18.7.5 is routed through eth0 by the host's route 198.18.7.0/24"},
      {kOwn, "198.18.7.200", "198.18.7.200 is routed through eth1 by the host's route 198.18.7.128/25"},
      {kOwn, "198.19.0.1", ""},  // only the default route
      {kOwn, "fd99:1:0:7::5", "fd99:1:0:7::5 is routed through eth0 by the host's route fd99:1::/48"},
      {kOwn, "fd7a:686c:766e::1", ""},  // only the tunnel's /48
      {kPeer, "198.18.7.53", "198.18.7.53 is routed through eth0 by the host's route 198.18.7.0/24"},
      {kPeer, "198.18.0.9", ""},  // its host route on the tunnel
      {kPeer, "198.19.3.3", ""},
      {kPeer, "fd7a:686c:766e:5::53",
       "fd7a:686c:766e:5::53 is routed through eth0 by the host's route fd7a:686c:766e:5::/64"},
      {kPeer, "fd7a:686c:766e::9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    if (c.who == kOwn) {
      auto r = CheckNotRoutedElsewhere(Ip(c.ip), host);
      EXPECT_EQ(r ? "" : r.error().Text(), c.want);
      continue;
    }
    PeerRoute p = testing::Bare(2);
    (Ip(c.ip).Is4() ? p.VPN4 : p.VPN6) = Ip(c.ip);
    // With a single peer on the list, a refusal cannot come from a clash with another one.
    auto got = CheckPeerRoutes({p}, self);
    EXPECT_EQ(got.kept.size(), *c.want ? 0u : 1u);
    // The empty list is tested first, so element 0 is read only when a refusal exists.
    EXPECT_EQ(got.refused.empty() ? "" : got.refused[0].reason, c.want);
  }
}

}  // namespace
}  // namespace holvane::routing
