// The relay client on a host of its own (a network namespace): relay URLs
// at the addresses of this host's interfaces are refused like loopback
// ones. Needs root; skips itself otherwise.
#include <gtest/gtest.h>

#include <memory>

#include "derp/client.h"
#include "testsupport/derp_relay.h"
#include "testsupport/netns.h"

namespace holvane::derp {
namespace {

// The host: a LAN link with an address of each family, and the tunnel
// (a TUN device named as the daemon names its own), whose addresses come
// only after the clients were made, as the daemon's do after its relay
// manager. A service listens on every address of the host, at a port
// that each URL names.
TEST(ClientOnAHost, RelaysAtThisHostsOwnAddressesAreRefusedUnlessAllowed) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testsupport::NetnsLab lab("hdc");
  auto ns = lab.Add("H");
  ASSERT_TRUE(ns) << ns.error().Text();
  // A veth pair within the namespace stands for the LAN link.
  auto link = lab.Link(*ns, "10.99.0.2/24", *ns, "");
  ASSERT_TRUE(link) << link.error().Text();
  const std::vector<std::vector<std::string>> host = {
      {"addr", "add", "fd99:1:0:7::2/64", "dev", link->a, "nodad"},
      {"tuntap", "add", "dev", "utun", "mode", "tun"},
      {"link", "set", "utun", "up"},
  };
  for (const auto& args : host) ASSERT_TRUE(lab.Ip(*ns, args)) << args[0] << " " << args[1] << " " << args[2];
  ASSERT_TRUE(lab.SetHosts(*ns, "127.0.0.1 localhost\n10.99.0.2 relay.home.test\n"));

  std::unique_ptr<testsupport::DerpRelay> relay;
  ASSERT_TRUE(testsupport::RunInNetns(*ns, [&] {
    testsupport::DerpRelay::Options o;
    o.server.tls = false;
    o.server.address = "::";
    relay = std::make_unique<testsupport::DerpRelay>(o);
  }));
  ASSERT_NE(relay, nullptr);
  const std::string port = std::to_string(relay->Port());
  struct Case {
    std::string host;
    std::string refused;  // the address named in the refusal
  };
  const Case cases[] = {
      {"10.99.0.2", "10.99.0.2"},                    // the LAN's
      {"relay.home.test", "10.99.0.2"},              // a name for it
      {"[::ffff:10.99.0.2]", "::ffff:10.99.0.2"},    // IPv4-mapped
      {"[fd99:1:0:7::2]", "fd99:1:0:7::2"},          // the LAN's IPv6
      {"198.18.0.1", "198.18.0.1"},                  // the tunnel's
      {"[fd7a:686c:766e::1]", "fd7a:686c:766e::1"},  // our own ULA, on the tunnel
  };
  const NodePrivate priv = GenerateNodeKey().value();
  std::vector<std::unique_ptr<Client>> refusing, allowing;
  ASSERT_TRUE(testsupport::RunInNetns(*ns, [&] {
    for (const auto& c : cases) {
      const std::string url = "http://" + c.host + ":" + port + "/admin/wipe";
      refusing.push_back(Client::New(priv, url, nullptr).value());
      allowing.push_back(
          Client::New(priv, "http://" + c.host + ":" + port + "/derp", nullptr, LocalRelays::kAllow).value());
    }
  }));
  for (const char* addr : {"198.18.0.1/32", "fd7a:686c:766e::1/128"}) {
    ASSERT_TRUE(lab.Ip(*ns, {"addr", "add", addr, "dev", "utun", "nodad"})) << addr;
  }

  ASSERT_TRUE(testsupport::RunInNetns(*ns, [&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      auto r = refusing[i]->Connect(Context::Background());
      ASSERT_FALSE(r) << c.host;
      EXPECT_EQ(r.error().Text(), "connect to derp relay http://" + c.host + ":" + port + "/admin/wipe: dial " +
                                      c.host + ":" + port + ": derp: rejecting unsafe relay address " + c.refused);
      EXPECT_TRUE(r.error().Is(kErrUnsafeRelay)) << c.host;
    }
    EXPECT_TRUE(relay->Server()->RequestsTo("GET", "/admin/wipe").empty()) << "a refused relay was dialled";
    // Allowed, each of them reaches the relay.
    for (size_t i = 0; i < std::size(cases); ++i) {
      auto r = allowing[i]->Connect(Context::Background());
      EXPECT_TRUE(r) << cases[i].host << ": " << r.error().Text();
    }
  }));
  refusing.clear();
  allowing.clear();
  relay.reset();
}

}  // namespace
}  // namespace holvane::derp
