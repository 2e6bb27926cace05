// The configuration text of route states, section by section.
#include <gtest/gtest.h>

#include <functional>

#include "routing/table.h"
#include "routing/testing.h"

namespace holvane::routing {
namespace {

using namespace testing;

const wg::Key kPrivate = TestKey(0xee);

std::string hex(uint8_t n) { return HexEncode(TestKey(n)); }
// The key is in URL-safe base64 without padding here, unlike the padded standard base64 that keys
// the table.
std::string iceEndpoint(uint8_t n) { return "ice://" + Base64RawURLEncode(TestKey(n)); }
// The relay URL is encoded in an alphabet without a slash, so the slash after it can only be the
// separator before the node key's hex digits.
std::string derpEndpoint(uint8_t n) { return "derp://" + Base64RawURLEncode(kRelayURL) + "/" + hex(n); }
// A new table has listen port 0, which writes no line, so the private key is the whole header
// unless a case sets a port.
std::string header() { return "private_key=" + HexEncode(kPrivate) + "\n"; }

struct Case {
  const char* name;
  std::vector<PeerRoute> routes;
  std::function<void(Table&)> then;  // setters after Replace, when given
  std::string want;                  // the whole text
};

// Compares whole texts, so the order of lines and sections is part of what is checked, and so is
// the absence of a line such as the endpoint.
TEST(IPCConfig, RouteStatesGiveTheirSections) {
  const Case cases[] = {
      {"a peer with nothing gives its key and the keep-alive",
       {Bare(1)},
       nullptr,
       header() + "public_key=" + hex(1) + "\npersistent_keepalive_interval=25\n"},
      {"a pending peer waits on its ICE endpoint, knocking every second",
       {Addressed(1)},
       [](Table& t) { t.SetDERPFallback(TestKey(1), "direct-health-lost"); },
       header() + "public_key=" + hex(1) + "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\nendpoint=" +
           iceEndpoint(1) + "\npersistent_keepalive_interval=1\n"},
      {"a ready peer uses its ICE endpoint over its relay",
       {Relayed(1)},
       [](Table& t) { t.SetICEReady(TestKey(1), true); },
       header() + "public_key=" + hex(1) + "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\nendpoint=" +
           iceEndpoint(1) + "\npersistent_keepalive_interval=25\n"},
      {"a relay pair gives the relay endpoint",
       {Relayed(1)},
       nullptr,
       header() + "public_key=" + hex(1) + "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\nendpoint=" +
           derpEndpoint(1) + "\npersistent_keepalive_interval=25\n"},
      {"a fallen-back peer returns to its relay",
       {Relayed(1)},
       [](Table& t) {
         // The fallback clears the ready mark set just before, and the relay pair keeps ICEPending
         // false, so the text goes back to the relay endpoint with an interval of 25, not 1.
         t.SetICEReady(TestKey(1), true);
         t.SetDERPFallback(TestKey(1), "direct-health-lost");
       },
       header() + "public_key=" + hex(1) + "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\nendpoint=" +
           derpEndpoint(1) + "\npersistent_keepalive_interval=25\n"},
      {"B behind next hop A: A carries B's addresses after its own, B nothing",
       {Relayed(1), Behind(2, 1)},
       nullptr,
       header() + "public_key=" + hex(1) +
           "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\nallowed_ip=198.18.0.2/32\nallowed_ip=fd7a::2/128\n"
           "endpoint=" +
           derpEndpoint(1) + "\npersistent_keepalive_interval=25\npublic_key=" + hex(2) +
           "\npersistent_keepalive_interval=25\n"},
      {"a next hop not in the table carries nothing",
       {Behind(2, 7)},
       nullptr,
       header() + "public_key=" + hex(2) + "\npersistent_keepalive_interval=25\n"},
      {"a listen port is written, a direct address never",
       {[] {
         // This route has no relay pair and no ICE state, so nothing else supplies an endpoint
         // line that could hide a direct address being written.
         PeerRoute r = Addressed(1);
         r.DirectAddr = AddrPort::Parse("192.0.2.7:51820").value();
         return r;
       }()},
       [](Table& t) { t.SetListenPort(51820); },
       "private_key=" + HexEncode(kPrivate) + "\nlisten_port=51820\npublic_key=" + hex(1) +
           "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\npersistent_keepalive_interval=25\n"},
      {"each address takes its own family's length, whichever field holds it",
       {[] {
         // The prefix length comes from the address, so the IPv6 address in VPN4 gives /128. The
         // order still follows the fields, VPN4 first.
         PeerRoute r = Bare(1);
         r.VPN4 = Ip("fd7a::5");
         r.VPN6 = Ip("198.18.0.5");
         return r;
       }()},
       nullptr,
       header() + "public_key=" + hex(1) +
           "\nallowed_ip=fd7a::5/128\nallowed_ip=198.18.0.5/32\npersistent_keepalive_interval=25\n"},
      {"a relay node key without its prefix gives no endpoint",
       {[] {
         // Both relay fields are filled, so HasRelayPair holds, yet no endpoint text can be made
         // from this key. The line is then left out and the rest of the section is written as
         // usual.
         PeerRoute r = Relayed(1);
         r.DERPNodeKey = hex(1);
         return r;
       }()},
       nullptr,
       header() + "public_key=" + hex(1) +
           "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\npersistent_keepalive_interval=25\n"},
      {"sections follow the keys, whatever the order given",
       {Bare(3), Bare(1), Bare(2)},
       nullptr,
       header() + "public_key=" + hex(1) + "\npersistent_keepalive_interval=25\npublic_key=" + hex(2) +
           "\npersistent_keepalive_interval=25\npublic_key=" + hex(3) + "\npersistent_keepalive_interval=25\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    // The routes go in before the setters run, because a setter does nothing for a key the table
    // does not hold.
    t.Replace(c.routes);
    if (c.then) c.then(t);
    EXPECT_EQ(t.BuildIPCConfig(kPrivate), c.want);
    // Each peer's own text is its section of the whole, chains included,
    // without the device's lines.
    std::string sections;
    // All gives the routes in the order of the key text, the same order in which the whole text
    // writes its sections, so the joined pieces can be compared directly.
    for (const auto& r : t.All()) sections += t.BuildPeerIPCConfig(r.PublicKey);
    // Cutting at the first public_key= drops the private key and any listen port. The comparison
    // holds because the table was filled once: a departed peer would add a removal section to the
    // whole text that no single peer's text has.
    EXPECT_EQ(sections, c.want.substr(c.want.find("public_key=")));
  }
}

TEST(IPCConfig, OnePeersTextLeavesTheOthersAlone) {
  Table t;
  t.Replace({Relayed(1), Behind(2, 1), Relayed(3)});
  t.Replace({Relayed(1), Behind(2, 1)});  // 3 departed: removed by the whole text only
  // A change of the next hop's own path must not lose what it carries: the section now names the
  // ICE endpoint but still lists peer 2's addresses.
  t.SetICEReady(TestKey(1), true);
  EXPECT_EQ(t.BuildPeerIPCConfig(TestKey(1)),
            "public_key=" + hex(1) +
                "\nallowed_ip=198.18.0.1/32\nallowed_ip=fd7a::1/128\nallowed_ip=198.18.0.2/32\nallowed_ip=fd7a::2/128\n"
                "endpoint=" +
                iceEndpoint(1) + "\npersistent_keepalive_interval=25\n");
  EXPECT_EQ(t.BuildPeerIPCConfig(TestKey(3)), "") << "not in the table";
  EXPECT_EQ(t.BuildPeerIPCConfig(TestKey(7)), "");
  ASSERT_TRUE(t.Get(TestKey(2)));
  // Peer 1 becoming ready drops peer 1's next hop, not the hops of the peers behind it.
  EXPECT_EQ(t.Get(TestKey(2))->NextHop, TestKey(1));
  EXPECT_FALSE(t.Get(TestKey(3)));
}

TEST(IPCConfig, RelayChainsListWhatEachNextHopCarries) {
  Table t;
  PeerRoute odd = Bare(4);
  odd.NextHop = TestKey(1);
  odd.VPN4 = Ip("fd7a::4");
  t.Replace({Relayed(1), Behind(2, 1), Behind(3, 1), odd, Behind(5, 9)});
  auto chains = t.AddRelayChainRoutes();
  EXPECT_EQ(
      chains,
      (std::map<std::string, std::vector<std::string>>{
          {Base64Encode(TestKey(1)), {"198.18.0.2/32", "fd7a::2/128", "198.18.0.3/32", "fd7a::3/128", "fd7a::4/128"}},
          {Base64Encode(TestKey(9)), {"198.18.0.5/32", "fd7a::5/128"}},
      }));
}

// A peer that leaves the configuration leaves the device too, once; one
// that comes back is no longer removed.
TEST(IPCConfig, DepartedPeersAreRemovedUntilTheRemovalIsApplied) {
  Table t;
  t.Replace({Relayed(1), Relayed(2)});
  t.Replace({Relayed(1)});
  std::string removal = "public_key=" + hex(2) + "\nremove=true\n";
  std::string text = t.BuildIPCConfig(kPrivate);
  // The removal section has to come last, straight after the keep-alive line that ends the
  // remaining peer's section.
  EXPECT_TRUE(text.ends_with("persistent_keepalive_interval=25\n" + removal)) << text;
  EXPECT_EQ(t.BuildIPCConfig(kPrivate), text) << "until applied, every text removes it";

  // The table looks in the text for the exact removal section of each departed peer and forgets
  // those it finds.
  t.TextApplied(text);
  EXPECT_EQ(t.BuildIPCConfig(kPrivate).find("remove="), std::string::npos);

  // Gone again, then back before the removal was applied.
  t.Replace({});
  // Peer 2's removal was settled above, so emptying the table leaves just peer 1 to remove.
  EXPECT_EQ(t.BuildIPCConfig(kPrivate), header() + "public_key=" + hex(1) + "\nremove=true\n");
  t.Replace({Relayed(1)});
  text = t.BuildIPCConfig(kPrivate);
  EXPECT_EQ(text.find("remove="), std::string::npos) << text;
  // The returning peer gets its full section again, not merely an end to its removal.
  EXPECT_NE(text.find("endpoint=" + derpEndpoint(1)), std::string::npos);

  // A text built before a removal does not settle it.
  t.Replace({});
  // This text does hold peer 1's public_key line, but an allowed_ip line follows it instead of
  // remove=true. A match on the key alone would wrongly settle the removal.
  t.TextApplied(text);
  EXPECT_NE(t.BuildIPCConfig(kPrivate).find("public_key=" + hex(1) + "\nremove=true\n"), std::string::npos);
}

}  // namespace
}  // namespace holvane::routing
