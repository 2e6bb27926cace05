// Two real daemons meshed through the stand-ins in network namespaces (the
// mesh lab): connect, enter, ping across the tunnel over the relay, the
// peer set following the network, disconnect's clean-up, a relay that goes
// away and comes back, daemons stopped and started again on their state,
// the direct-path attempts with ICE on, the connectivity reports of a
// peer that goes away and comes back, and a control plane that lies about
// the peers' addresses and our own. Each test builds its own lab,
// so that ctest runs them side by side; needs root.
#include "testsupport/mesh_lab.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "base/command.h"
#include "base/private_file.h"
#include "control/client.h"
#include "media/level.h"
#include "media/testing_engine.h"
#include "testsupport/eventually.h"
#include "testsupport/netns.h"
#include "testsupport/programs.h"
#include "testsupport/test_ca.h"
#include "wg/keypair.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::MeshLab;
using Json = nlohmann::ordered_json;

constexpr auto kSide = MeshLab::kA;
constexpr auto kOther = MeshLab::kB;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
  return testsupport::Eventually(cond, timeout);
}

class MeshLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }
  // Here rather than in build(): a skip there would not end the test.
  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "the mesh lab needs root";
  }

  // Builds the lab and starts both daemons, connected and in the network
  // (ASSERT_NO_FATAL_FAILURE around it ends the test on a failed step).
  void build(MeshLab::Options o = {}, bool connect = true) {
    o.holvaned = HOLVANED_PATH;
    if (o.daemonArgs.empty()) o.daemonArgs = {"-disable-ice"};
    auto lab = MeshLab::Build(std::move(o));
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
    for (auto side : {MeshLab::kA, MeshLab::kB}) {
      auto started = lab_->StartDaemon(side);
      ASSERT_TRUE(started) << started.error().Text();
    }
    if (connect) connectBoth();
  }

  // Both connect before either enters, so that each finds the other
  // registered.
  void connectBoth() {
    for (auto side : {MeshLab::kA, MeshLab::kB}) {
      auto c = lab_->Command(side, "Connect");
      ASSERT_TRUE(c) << c.error().Text() << "\n" << lab_->Output(side);
    }
    for (auto side : {MeshLab::kA, MeshLab::kB}) {
      auto c = lab_->Command(side, "EnterNetwork", {std::string("network_id=") + MeshLab::kNetwork});
      ASSERT_TRUE(c) << c.error().Text() << "\n" << lab_->Output(side);
    }
  }

  // The first ping answer from `side` to `address`. A relay client is made
  // by the first datagram sent through it, so the first handshake may go
  // out before the other side listens on the relay and be answered only by
  // WireGuard's next attempt, 5 s later.
  bool meshed(MeshLab::Side side, const std::string& address) {
    return eventually([&] { return lab_->Ping(side, address, 1); });
  }

  Json status(MeshLab::Side side) {
    auto s = lab_->RPC(side, "GetStatus");
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? (*s)["status"] : Json();
  }
  Json peers(MeshLab::Side side) {
    auto p = lab_->RPC(side, "ListPeers");
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? (*p)["peers"] : Json::array();
  }
  std::vector<std::string> peerKeys(MeshLab::Side side) {
    std::vector<std::string> keys;
    for (const auto& p : peers(side)) keys.push_back(p["public_key"]);
    return keys;
  }
  uint64_t derpCounter(MeshLab::Side side, const char* name) { return status(side)["transport"].value(name, 0ull); }
  std::string peerKey(MeshLab::Side side) {
    auto p = lab_->RPC(side, "GetLocalProfile");
    return p ? (*p)["profile"].value("public_key", "") : "";
  }
  std::string routes(MeshLab::Side side) {
    auto r = lab_->Nat().Netns().Ip(lab_->Ns(side), {"-4", "route", "show", "dev", "utun"});
    return r ? r->out : "";
  }
  bool hasLink(MeshLab::Side side, const std::string& name) {
    return lab_->Nat().Netns().Ip(lab_->Ns(side), {"link", "show", name}).has_value();
  }
  bool hasFirewallTable(MeshLab::Side side) {
    return lab_->Exec(side, testsupport::kNftProgram, {"list", "table", "inet", "holvane"}).has_value();
  }
  size_t registrations() { return lab_->Control().Server().RequestsTo("POST", "/api/peers/register").size(); }

  std::unique_ptr<MeshLab> lab_;
};

TEST_F(MeshLabTest, RelayedMeshAndItsLifecycle) {
  ASSERT_NO_FATAL_FAILURE(build());
  std::string ipA = lab_->TunnelIP4(MeshLab::kA), ipB = lab_->TunnelIP4(MeshLab::kB);
  ASSERT_FALSE(ipA.empty());
  ASSERT_FALSE(ipB.empty());
  EXPECT_TRUE(meshed(MeshLab::kA, ipB)) << lab_->Output(MeshLab::kA);
  EXPECT_TRUE(meshed(MeshLab::kB, ipA)) << lab_->Output(MeshLab::kB);

  Json s = status(kSide);
  EXPECT_EQ(s["path_summary"], "derp");
  EXPECT_EQ(s["relay_used"], true);
  EXPECT_EQ(s["network_id"], MeshLab::kNetwork);
  Json list = peers(kSide);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ipv4"], ipB);
  EXPECT_EQ(list[0]["path"], "derp");
  EXPECT_EQ(list[0]["relay_url"], lab_->Relay().URL());
  // The relay carries the pings: its counters rise with them.
  uint64_t sent = derpCounter(kSide, "derp_sent_packets");
  EXPECT_GT(sent, 0u);
  EXPECT_TRUE(lab_->Ping(kSide, ipB));
  EXPECT_GT(derpCounter(kSide, "derp_sent_packets"), sent);
  EXPECT_GT(derpCounter(kSide, "derp_recv_packets"), 0u);
  EXPECT_THAT(routes(kSide), HasSubstr(ipB));

  // Connecting again is refused and changes nothing.
  size_t registered = registrations();
  auto again = lab_->Command(kSide, "Connect");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Connect: VPN already active");
  EXPECT_EQ(registrations(), registered);
  EXPECT_EQ(lab_->TunnelIP4(kSide), ipA);
  EXPECT_EQ(status(kSide)["network_id"], MeshLab::kNetwork);

  // A network without B: B leaves A's peers and its host route goes.
  lab_->Control().AddNetwork("N2", {MeshLab::UserOf(kSide)});
  ASSERT_TRUE(lab_->Command(kSide, "EnterNetwork", {"network_id=N2"}));
  EXPECT_TRUE(peers(kSide).empty());
  EXPECT_THAT(routes(kSide), ::testing::Not(HasSubstr(ipB)));
  ASSERT_TRUE(lab_->Command(kSide, "LeaveNetwork"));
  EXPECT_EQ(peerKeys(kSide), std::vector<std::string>{peerKey(kOther)});
  EXPECT_EQ(status(kSide)["network_id"], "");

  // -disable-ice: not one signalling channel was opened.
  EXPECT_TRUE(lab_->Control().SignalLog().empty());

  // Disconnect removes the tunnel and the firewall table.
  EXPECT_TRUE(hasLink(kSide, "utun"));
  EXPECT_TRUE(hasFirewallTable(kSide));
  ASSERT_TRUE(lab_->Command(kSide, "Disconnect"));
  EXPECT_FALSE(hasLink(kSide, "utun"));
  EXPECT_FALSE(hasFirewallTable(kSide));
  s = status(kSide);
  EXPECT_EQ(s["vpn_active"], false);
  EXPECT_EQ(s["path_summary"], "inactive");
  EXPECT_EQ(s["ipv4"], "");
  // And it comes up again.
  ASSERT_TRUE(lab_->ConnectAndEnter(kSide));
  EXPECT_TRUE(meshed(kSide, ipB));
}

// The relay goes away for 10 s during a ping and comes back: the pings are
// answered again within seconds without any command, and the daemons never
// connect again.
TEST_F(MeshLabTest, RelayRestart) {
  ASSERT_NO_FATAL_FAILURE(build());
  std::string ipB = lab_->TunnelIP4(kOther);
  ASSERT_TRUE(meshed(kSide, ipB));
  size_t registered = registrations();

  lab_->StopRelay();
  // About 10 s of pings into the gap (40 requests, 250 ms apart).
  auto gap = lab_->Exec(kSide, testsupport::kPingProgram, {"-n", "-q", "-c", "40", "-i", "0.25", "-W", "1", ipB});
  EXPECT_FALSE(gap) << "pings were answered while the relay was down";
  ASSERT_TRUE(lab_->StartRelay());
  auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(meshed(kSide, ipB)) << lab_->Output(kSide);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  std::cout << "pings answered again " << took.count() << " ms after the relay came back\n";
  EXPECT_TRUE(lab_->Ping(kOther, lab_->TunnelIP4(kSide)));

  EXPECT_EQ(registrations(), registered);
  EXPECT_EQ(status(kSide)["vpn_active"], true);
  Json t = status(kSide)["transport"];
  EXPECT_GT(t.value("derp_send_errors", 0ull) + t.value("derp_recv_errors", 0ull), 0u) << t.dump();
}

// B stops during a ping and starts again on the same state: the same keys,
// the same addresses, A untouched throughout; once with SIGTERM and once
// with SIGKILL, which leaves its socket and firewall table behind.
TEST_F(MeshLabTest, DaemonRestartLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(build({}, false));
  // B signs in with a device token, as an enrolled device does.
  ASSERT_TRUE(lab_->Command(
      kOther, "EnrollDevice",
      {"access_token=" + MeshLab::TokenOf(kOther), "user_id=" + MeshLab::UserOf(kOther), "device_name=lab-b"}));
  connectBoth();
  std::string ipA = lab_->TunnelIP4(kSide), ipB = lab_->TunnelIP4(kOther);
  ASSERT_TRUE(meshed(kSide, ipB));

  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const char* name : {"wg.key", "derp.key", "device.token", "profile.json"}) {
      auto content = ReadWholeFile(std::filesystem::path(lab_->StateDir(kOther)) / name);
      out[name] = content ? *content : "<missing>";
    }
    return out;
  };
  auto before = files();
  for (const auto& [name, content] : before) EXPECT_NE(content, "<missing>") << name;
  std::string keyB = peerKey(kOther);
  size_t registeredA = 0;
  for (const auto& p : lab_->Control().Peers()) registeredA += p.publicKey == peerKey(kSide);

  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    std::thread pinging([&] { (void)lab_->Ping(kSide, ipB, 10); });
    std::this_thread::sleep_for(500ms);
    auto exit = lab_->StopDaemon(kOther, sig);
    pinging.join();
    if (sig == SIGTERM) {
      EXPECT_EQ(exit, 0);
    } else {
      // What a killed daemon leaves: its socket file and its firewall table.
      EXPECT_TRUE(std::filesystem::exists(lab_->Socket(kOther)));
      EXPECT_TRUE(hasFirewallTable(kOther));
    }
    // A keeps B all along.
    EXPECT_EQ(peerKeys(kSide), std::vector<std::string>{keyB});

    auto started = lab_->StartDaemon(kOther);
    ASSERT_TRUE(started) << started.error().Text();
    if (sig == SIGKILL) {
      // The next start takes the table away before anything connects.
      EXPECT_FALSE(hasFirewallTable(kOther));
      EXPECT_THAT(lab_->Output(kOther), HasSubstr("removed the firewall table a stopped daemon left behind"));
    }
    auto c = lab_->ConnectAndEnter(kOther);
    ASSERT_TRUE(c) << c.error().Text() << "\n" << lab_->Output(kOther);
    EXPECT_EQ(lab_->TunnelIP4(kOther), ipB);
    EXPECT_EQ(peerKey(kOther), keyB);
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(meshed(kSide, ipB)) << lab_->Output(kOther);
    EXPECT_TRUE(lab_->Ping(kOther, ipA));
  }
  // A never registered again.
  size_t nowA = 0;
  for (const auto& p : lab_->Control().Peers()) nowA += p.publicKey == peerKey(kSide);
  EXPECT_EQ(nowA, registeredA);
}

// SIGTERM while connect waits for a stalled control plane ends the daemon
// at once with status 0.
TEST_F(MeshLabTest, SigtermDuringAStalledConnect) {
  ASSERT_NO_FATAL_FAILURE(build({}, false));
  auto& server = lab_->Control().Server();
  server.Delay("POST", "/api/peers/register", 60s);
  std::thread connecting([&] { (void)lab_->RPC(kSide, "Connect"); });
  ASSERT_TRUE(eventually([&] { return registrations() > 0; }));
  auto start = std::chrono::steady_clock::now();
  auto exit = lab_->StopDaemon(kSide, SIGTERM);
  auto took = std::chrono::steady_clock::now() - start;
  connecting.join();
  EXPECT_EQ(exit, 0);
  EXPECT_LT(took, 5s);
}

// The control host resolves into the VPN pool (a fake-IP DNS proxy, here
// the namespace's hosts file and a rewrite to the hub), and the first
// configuration is refused: the warning after registration, and the hint
// in the error.
TEST_F(MeshLabTest, ControlHostInsideTheVPNPool) {
  MeshLab::Options o;
  o.editScript = [](testsupport::Script& s) { s.Hosts.push_back("control.test"); };
  ASSERT_NO_FATAL_FAILURE(build(o, false));
  const char* fakeIP = "198.19.254.1";
  ASSERT_TRUE(lab_->SetHosts(kSide, std::string("127.0.0.1 localhost\n") + fakeIP + " control.test\n"));
  auto& netns = lab_->Nat().Netns();
  ASSERT_TRUE(
      netns.Ip(lab_->Ns(kSide), {"route", "add", std::string(fakeIP) + "/32", "dev", lab_->Nat().peer(kSide).device}));
  auto rewrite = netns.Exec(lab_->Ns(kSide), testsupport::kNftProgram, {"-f", "-"},
                            std::string("table ip fakeip {\n chain out {\n  type nat hook output priority -100;\n"
                                        "  ip daddr ") +
                                fakeIP + " dnat to " + MeshLab::kHubAddress + "\n }\n}\n");
  ASSERT_TRUE(rewrite) << rewrite.error().Text();
  std::string port = lab_->ControlURL().substr(lab_->ControlURL().rfind(':') + 1);
  ASSERT_TRUE(lab_->StartDaemon(kSide, {}, "https://control.test:" + port));
  lab_->Control().Server().Script("GET", "/api/peers/config",
                                  testsupport::Reply{500, {}, R"({"error":"config store down"})"});

  auto c = lab_->Command(kSide, "Connect");
  ASSERT_FALSE(c);
  std::string hint = std::string("control host \"control.test\" resolves to ") + fakeIP +
                     " inside the VPN pool 198.18.0.0/15 \u2014 a fake-ip DNS proxy (e.g. Clash) is intercepting it; "
                     "add this domain to the proxy's fake-ip-filter or move its fake-ip-range outside the pool";
  EXPECT_THAT(c.error().Text(), StartsWith("Connect: fetch initial config: "));
  EXPECT_THAT(c.error().Text(), HasSubstr("(" + hint + ")"));
  EXPECT_THAT(lab_->Output(kSide), HasSubstr("WARN: " + hint));
  EXPECT_FALSE(hasLink(kSide, "utun"));
}

// A control plane that lies about the peers, and about our own address.
// Each hostile record is refused with a line naming it and why, and the
// daemon stays up with the host's routes and B's traffic untouched; a
// relay that cannot be used leaves its peer without one, waiting, steady;
// an assigned address outside the pool, or on a network that A's host
// reaches through its LAN, fails the connect. A's host has default routes
// and, through its LAN, a network of the pool, a /64 of the tunnel's /48
// and a ULA site.
TEST_F(MeshLabTest, HostilePeerRecordsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(build());
  std::string ipA = lab_->TunnelIP4(kSide), ipB = lab_->TunnelIP4(kOther);
  std::string ip6A = status(kSide)["ipv6"];
  ASSERT_TRUE(meshed(kSide, ipB));
  std::string idB;
  for (const auto& p : lab_->Control().Peers()) {
    if (p.publicKey == peerKey(kOther)) idB = p.id;
  }
  const std::string lanDev = lab_->Nat().peer(kSide).device;
  for (std::vector<std::string> route : {
           std::vector<std::string>{"-4", "route", "add", "default", "via", MeshLab::kHubAddress},
           {"-6", "route", "add", "default", "dev", lanDev},
           {"-4", "route", "add", "198.19.77.0/24", "dev", lanDev},
           {"-6", "route", "add", "fd7a:686c:766e:77::/64", "dev", lanDev},
           {"-6", "route", "add", "fd99:1::/48", "dev", lanDev},
       }) {
    auto added = lab_->Nat().Netns().Ip(lab_->Ns(kSide), route);
    ASSERT_TRUE(added) << added.error().Text();
  }
  auto viaLAN = [&](const std::string& ip, const std::string& route) {
    return ip + " is routed through " + lanDev + " by the host's route " + route;
  };
  // Every route of A's host but the tunnel's own, of both families, and but
  // the local route of the LAN link's IPv6 link-local address, which the
  // kernel adds once that address's duplicate detection ends, whenever that
  // is.
  auto hostRoutes = [&] {
    std::string out;
    for (const char* family : {"-4", "-6"}) {
      auto r = lab_->Nat().Netns().Ip(lab_->Ns(kSide), {family, "route", "show", "table", "all"});
      EXPECT_TRUE(r) << r.error().Text();
      std::istringstream in(r ? r->out : "");
      for (std::string line; std::getline(in, line);) {
        const bool linkLocal = line.rfind("local fe80:", 0) == 0;
        if (line.find("dev utun") == std::string::npos && !linkLocal) out += line + "\n";
      }
    }
    return out;
  };
  const std::string routesBefore = hostRoutes();

  const std::string lanA = lab_->Nat().peer(kSide).address;
  const std::string pool = " outside the VPN pool 198.18.0.0/15";
  struct Case {
    std::string id, key, ip4, ip6, reason;
  };
  const Case refused[] = {
      {"lan-host", "", lanA, "", lanA + pool},
      {"control-plane", "", MeshLab::kHubAddress, "", std::string(MeshLab::kHubAddress) + pool},
      {"twin-of-b", "", ipB, "", ipB + " already belongs to peer " + idB},
      {"broadcast", "", "255.255.255.255", "", "255.255.255.255" + pool},
      {"multicast", "", "224.0.0.251", "", "224.0.0.251" + pool},
      {"unspecified", "", "0.0.0.0", "", "0.0.0.0" + pool},
      {"resolver", "", "127.0.0.53", "", "127.0.0.53" + pool},
      {"own-address", "", ipA, "", ipA + " is this device's own address"},
      {"own-key", peerKey(kSide), ipA, ip6A, "this device's own key"},
      {"ipv6-outside", "", "198.18.250.1", "2001:db8::1",
       "2001:db8::1 outside this device's IPv6 /48 fd7a:686c:766e::/48"},
      {"lan-in-pool", "", "198.19.77.53", "", viaLAN("198.19.77.53", "198.19.77.0/24")},
      {"lan-dns-in-our-48", "", "198.18.250.5", "fd7a:686c:766e:77::53",
       viaLAN("fd7a:686c:766e:77::53", "fd7a:686c:766e:77::/64")},
  };
  auto record = [](const std::string& id, const std::string& key, const std::string& ip4, const std::string& ip6) {
    return Json{{"id", id},
                {"public_key", key.empty() ? wg::GenerateKeyPair()->PublicKeyBase64() : key},
                {"ip4", ip4},
                {"ip6", ip6},
                {"name", id}};
  };
  std::vector<Json> records;
  for (const auto& c : refused) records.push_back(record(c.id, c.key, c.ip4, c.ip6));
  // Kept, without their relays.
  Json badNodeKey = record("bad-node-key", "", "198.18.250.2", "");
  badNodeKey["derp_node_key"] = "nodekey:zz";
  badNodeKey["derp_url"] = lab_->Relay().URL();
  Json badURL = record("bad-relay-url", "", "198.18.250.3", "");
  badURL["derp_node_key"] = "nodekey:" + std::string(64, 'a');
  badURL["derp_url"] = "::::";
  records.push_back(badNodeKey);
  records.push_back(badURL);
  // Kept: the host reaches it only by its default routes.
  Json pastDefault = record("past-default", "", "198.19.200.5", "fd7a:686c:766e:c8::5");
  records.push_back(pastDefault);
  lab_->Control().SetExtraPeerRecords(records);

  auto entered = lab_->Command(kSide, "EnterNetwork", {std::string("network_id=") + MeshLab::kNetwork});
  ASSERT_TRUE(entered) << entered.error().Text() << "\n" << lab_->Output(kSide);
  for (const auto& c : refused) {
    EXPECT_TRUE(eventually(
        [&] { return lab_->Output(kSide).find("skip peer " + c.id + ": " + c.reason) != std::string::npos; }, 5s))
        << c.id << ": " << c.reason;
  }
  EXPECT_THAT(lab_->Output(kSide), HasSubstr(R"(peer bad-node-key: invalid derp_node_key "nodekey:zz": )"));
  EXPECT_THAT(lab_->Output(kSide), HasSubstr(R"(peer bad-relay-url: invalid derp_url: parse derp relay URL "::::": )"));

  EXPECT_EQ(status(kSide)["vpn_active"], true);
  std::vector<std::string> kept = peerKeys(kSide), want = {peerKey(kOther), badNodeKey["public_key"],
                                                           badURL["public_key"], pastDefault["public_key"]};
  std::sort(kept.begin(), kept.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  std::vector<std::string> tunnelRoutes;
  std::istringstream in(routes(kSide));
  for (std::string line; std::getline(in, line);) tunnelRoutes.push_back(line.substr(0, line.find(' ')));
  std::sort(tunnelRoutes.begin(), tunnelRoutes.end());
  std::vector<std::string> wantRoutes = {"198.18.250.2", "198.18.250.3", "198.19.200.5", ipB};
  std::sort(wantRoutes.begin(), wantRoutes.end());
  EXPECT_EQ(tunnelRoutes, wantRoutes);
  EXPECT_EQ(hostRoutes(), routesBefore);
  EXPECT_TRUE(lab_->Ping(kSide, ipB));
  EXPECT_TRUE(lab_->Ping(kOther, ipA));
  for (const auto& p : peers(kSide)) {
    if (p["public_key"] == peerKey(kOther)) continue;
    EXPECT_EQ(p["path"], "waiting") << p.dump();
    EXPECT_EQ(p["relay_url"], "") << p.dump();
    EXPECT_EQ(p["last_error"], "no-derp-route") << p.dump();
    EXPECT_EQ(p["path_transitions"], 0) << p.dump();
  }

  // Our own address outside the pool: no tunnel, nothing of the host's changed.
  ASSERT_TRUE(lab_->Command(kSide, "Disconnect"));
  struct Registered {
    std::string ip4, ip6, error;
  } registered[] = {
      {lanA, ip6A, "Connect: parse assigned IPs: ip4 \"" + lanA + "\": " + lanA + pool},
      {ipA, "2001:db8::1",
       "Connect: parse assigned IPs: ip6 \"2001:db8::1\": 2001:db8::1 is not a unique local IPv6 address (fc00::/7)"},
      {"198.19.77.5", ip6A,
       "Connect: parse assigned IPs: ip4 \"198.19.77.5\": " + viaLAN("198.19.77.5", "198.19.77.0/24")},
      {ipA, "fd99:1:0:7::5",
       "Connect: parse assigned IPs: ip6 \"fd99:1:0:7::5\": " + viaLAN("fd99:1:0:7::5", "fd99:1::/48")},
  };
  for (const auto& r : registered) {
    lab_->Control().Server().ScriptOnce(
        "POST", "/api/peers/register",
        testsupport::Reply::Json(200, Json{{"peer", {{"id", "x"}, {"ip4", r.ip4}, {"ip6", r.ip6}}}}.dump()));
    auto c = lab_->Command(kSide, "Connect");
    ASSERT_FALSE(c) << r.ip4 << " " << r.ip6;
    EXPECT_EQ(c.error().Text(), r.error);
    EXPECT_FALSE(hasLink(kSide, "utun"));
    EXPECT_EQ(hostRoutes(), routesBefore);
  }
  // The honest registration again: up, the hostile records still refused.
  ASSERT_TRUE(lab_->ConnectAndEnter(kSide));
  EXPECT_TRUE(meshed(kSide, ipB));
}

// A device that joins the network at the control plane appears at the
// next mesh poll (one real 30 s poll).
TEST_F(MeshLabTest, PeerAppearsAtTheNextPoll) {
  MeshLab::Options o;
  o.editScript = [](testsupport::Script& s) {
    s.Users.push_back({"user-3", "Cy", {"cy-token"}});
    s.Networks[0].Members.push_back("user-3");
  };
  ASSERT_NO_FATAL_FAILURE(build(o));
  std::string keyC = wg::GenerateKeyPair()->PublicKeyBase64();
  // Registered from inside the hub, where the control plane listens.
  ASSERT_TRUE(testsupport::RunInNetns(lab_->Nat().PublicNs(), [&] {
    control::Client c(lab_->ControlURL(), "cy-token", keyC);
    auto r = c.Register(Context::Background(), {keyC, "cy-pc", "linux", "", ""});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  }));
  EXPECT_EQ(peerKeys(kSide).size(), 1u);
  EXPECT_TRUE(eventually(
      [&] {
        auto keys = peerKeys(kSide);
        return std::find(keys.begin(), keys.end(), keyC) != keys.end();
      },
      45s));
  EXPECT_EQ(peerKeys(kSide).size(), 2u);
}

// With ICE on: the two daemons signal and make a direct connection while
// the path stays on the relay; a peer that leaves the configuration loses
// its ICE session.
TEST_F(MeshLabTest, ICEAttemptsAndDepartedPeers) {
  MeshLab::Options o;
  o.daemonArgs = {"-log-level", "debug"};
  ASSERT_NO_FATAL_FAILURE(build(o));
  std::string ipB = lab_->TunnelIP4(kOther);
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    EXPECT_TRUE(lab_->Daemon(side)->Process().WaitForOutput("ice connected peer=", 60s)) << lab_->Output(side);
  }
  EXPECT_EQ(status(kSide)["path_summary"], "derp");
  EXPECT_TRUE(meshed(kSide, ipB));

  std::string keyB = peerKey(kOther);
  lab_->Control().AddNetwork("N2", {MeshLab::UserOf(kSide)});
  ASSERT_TRUE(lab_->Command(kSide, "EnterNetwork", {"network_id=N2"}));
  EXPECT_TRUE(lab_->Daemon(kSide)->Process().WaitForOutput(
      "peer " + keyB.substr(0, 12) + " left the configuration; its ICE session is closed", 10s))
      << lab_->Output(kSide);
}

// Voice between the two daemons over the relay, each on a PulseAudio
// server of its own with open microphones that hear a tone: A receives B's
// datagrams, sealed; A's tone is played at B's speaker, and stops there
// when A mutes; new devices keep the call; leaving ends it.
TEST_F(MeshLabTest, VoiceOverTheMesh) {
  if (::access(testsupport::kPulseaudioProgram, X_OK) != 0) GTEST_SKIP() << "no pulseaudio";
  MeshLab::Options o;
  o.audio = true;
  ASSERT_NO_FATAL_FAILURE(build(o));
  ASSERT_TRUE(meshed(kSide, lab_->TunnelIP4(kOther)));

  // The server's devices by name, with the ids to choose them by.
  auto listed = lab_->RPC(kOther, "ListAudioDevices");
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ((*listed)["result"].value("ok", false), true) << listed->dump();
  auto idOf = [&](const char* list, const std::string& name) {
    for (const auto& d : (*listed)[list]) {
      if (d.value("name", "") == name) return d.value("id", "");
    }
    return std::string();
  };
  EXPECT_NE(idOf("capture", "holvane_speaker_monitor"), "") << listed->dump();
  const std::string tone = idOf("capture", "holvane_tone"), speaker = idOf("playback", "holvane_speaker");
  ASSERT_NE(tone, "") << listed->dump();
  ASSERT_NE(speaker, "") << listed->dump();

  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    ASSERT_TRUE(lab_->Command(side, "SetVoiceInputMode", {"mode=3"}));
    auto joined = lab_->Command(side, "VoiceJoin");
    ASSERT_TRUE(joined) << joined.error().Text() << "\n" << lab_->Output(side);
  }
  auto voiceOf = [&](MeshLab::Side side) {
    auto v = lab_->RPC(side, "GetVoiceStatus");
    return v ? (*v)["status"] : Json();
  };
  auto heardFrom = [&](MeshLab::Side side, const std::string& key) -> uint64_t {
    Json v = voiceOf(side);
    for (const auto& p : v.value("participants", Json::array())) {
      if (p.value("public_key", "") == key && p.value("secure", false)) return p.value("packets_rx", 0ull);
    }
    return 0;
  };
  const std::string keyB = peerKey(kOther);
  EXPECT_TRUE(eventually([&] { return heardFrom(kSide, keyB) > 100; })) << voiceOf(kSide).dump();
  EXPECT_EQ(voiceOf(kSide).value("input_mode", ""), "open_mic");

  // A's tone at B's speaker, until A mutes.
  auto lastFrame = [](const std::vector<int16_t>& samples) {
    size_t n = media::kFrameSamples;
    return samples.size() < n ? std::span<const int16_t>() : std::span<const int16_t>(samples).last(n);
  };
  auto heard = lab_->Audio(kOther)->Record(
      "speaker.monitor", [&](const auto& samples) { return media::testing::IsTone(lastFrame(samples)); }, 30s);
  EXPECT_TRUE(media::testing::IsTone(lastFrame(heard))) << "B's speaker never played A's tone";
  ASSERT_TRUE(lab_->Command(kSide, "SetMute", {"muted=true"}));
  auto quiet = lab_->Audio(kOther)->Record(
      "speaker.monitor", [&](const auto& samples) { return media::PcmDBFS(lastFrame(samples)) < -80; }, 30s);
  EXPECT_LT(media::PcmDBFS(lastFrame(quiet)), -80) << "B's speaker kept playing after A muted";

  // Chosen devices restart B's engine: still joined, still heard.
  ASSERT_TRUE(lab_->Command(kOther, "SetAudioDevices", {"capture_id=" + tone, "playback_id=" + speaker}));
  EXPECT_EQ(voiceOf(kOther).value("joined", false), true);
  uint64_t before = heardFrom(kSide, keyB);
  EXPECT_TRUE(eventually([&] { return heardFrom(kSide, keyB) > before + 50; })) << voiceOf(kSide).dump();

  ASSERT_TRUE(lab_->Command(kOther, "VoiceLeave"));
  EXPECT_EQ(voiceOf(kOther).value("joined", true), false);
  EXPECT_THAT(lab_->Output(kOther), HasSubstr("voice: left"));
}

// ---- holvane-meshlab started from a terminal of a desktop session. ----

// Marks what one test started, so that a leftover is found wherever it went
// (a bus launched for a display leaves its process group and session).
constexpr const char* kMarkVariable = "HOLVANE_TEST_MARK";

// The processes whose environment holds `entry` ("NAME=value"), as
// "<pid> <command line>".
std::vector<std::string> processesWith(const std::string& entry) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = dir.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // NUL-separated entries, each ending in a NUL.
    auto env = ReadWholeFile(dir.path() / "environ");
    if (!env || (std::string(1, '\0') + *env).find('\0' + entry + '\0') == std::string::npos) continue;
    std::string cmdline = ReadWholeFile(dir.path() / "cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    found.push_back(pid + " " + cmdline);
  }
  return found;
}

struct DesktopSession {
  const char* name;
  // A live session bus of the caller's (dbus-run-session) beside the
  // display; without it libdbus launches one for the display.
  bool bus;
};

void PrintTo(const DesktopSession& s, std::ostream* os) { *os << s.name; }

class MeshLabOnADesktop : public ::testing::TestWithParam<DesktopSession> {};

// The lab's own servers (two sound servers, two keyrings, the update
// server) run with DISPLAY set to a display of the test's own, and with or
// without a session bus of the caller's: both sound servers start (on a
// shared bus the second finds org.PulseAudio1 taken and ends), the
// caller's bus never hears from them, and once the lab has stopped no
// process of its making is left.
TEST_P(MeshLabOnADesktop, ItsServersKeepToThemselves) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "the mesh lab needs root";
  auto missing = testsupport::SecretServiceSession::MissingPrograms();
  for (const char* program : {testsupport::kXvfbProgram, testsupport::kPulseaudioProgram, testsupport::kPactlProgram,
                              testsupport::kCurlProgram, testsupport::kEnvProgram}) {
    if (::access(program, X_OK) != 0) missing.push_back(program);
  }
  if (!missing.empty()) GTEST_SKIP() << "missing " << missing.front();
  const std::string mark = fmt::format("{}={}-{}", kMarkVariable, ::getpid(), GetParam().name);
  // What a failure left behind is this test's to end.
  struct EndLeftovers {
    std::string mark;
    ~EndLeftovers() {
      for (const auto& p : processesWith(mark)) ::kill(std::stoi(p), SIGKILL);
    }
  } endLeftovers{mark};

  testsupport::ChildProcess xvfb(testsupport::kXvfbProgram,
                                 {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
  ASSERT_TRUE(xvfb.WaitForLines(1)) << xvfb.Output();
  const std::string display = ":" + xvfb.StdoutLines()[0];

  std::vector<std::string> args = {"-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + display, mark};
  std::unique_ptr<testsupport::ChildProcess> bus;
  std::string busAddress;
  if (GetParam().bus) {
    // The session's bus as dbus-run-session makes it, its services
    // activatable; it ends when its input does.
    bus = std::make_unique<testsupport::ChildProcess>(
        testsupport::kDbusRunSessionProgram,
        std::vector<std::string>{"--", testsupport::kShellProgram, "-c",
                                 "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"},
        std::map<std::string, std::string>{{"DISPLAY", display}}, testsupport::Stdin::kPipe);
    ASSERT_TRUE(bus->WaitForLines(1)) << bus->Output();
    busAddress = bus->StdoutLines()[0];
    args.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
  }
  testsupport::TempDir updates("hvmu");
  const std::string manifest = R"({"version":"0.1.0"})";
  ASSERT_TRUE(WritePrivateFile(updates.Join("latest.json"), manifest));
  args.insert(args.end(), {HOLVANE_MESHLAB_PATH, "-audio", "-keyring", "-updates", updates.Path()});
  testsupport::ChildProcess lab(testsupport::kEnvProgram, args);
  ASSERT_TRUE(lab.WaitForLines(1, 120s)) << lab.Output();
  Json ready = Json::parse(lab.StdoutLines()[0]);

  std::set<std::string> servers;
  for (const char* side : {"A", "B"}) {
    const std::string server = ready["sides"][side]["audio"].value("pulse_server", "");
    servers.insert(server);
    auto info = RunCommand(testsupport::kPactlProgram, {"--server=" + server, "info"});
    EXPECT_TRUE(info) << side << "'s sound server: " << (info ? "" : info.error().Text());
  }
  EXPECT_EQ(servers.size(), 2u) << ready.dump();
  if (bus) {
    // The bus itself and this question are all it knows.
    auto listed = RunCommand(testsupport::kDbusSendProgram,
                             {"--bus=" + busAddress, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
    ASSERT_TRUE(listed) << listed.error().Text();
    std::vector<std::string> names;
    for (size_t at = listed->out.find("string \""); at != std::string::npos;
         at = listed->out.find("string \"", at + 1)) {
      size_t begin = at + 8;
      names.push_back(listed->out.substr(begin, listed->out.find('"', begin) - begin));
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("org.freedesktop.DBus", StartsWith(":")));
  }
  // The update server serves the folder to a side.
  const std::string updateURL = ready.value("update_url", "");
  EXPECT_THAT(updateURL, StartsWith(std::string("https://") + MeshLab::kHubAddress + ":"));
  auto fetched = RunCommand(testsupport::kIpProgram,
                            {"netns", "exec", ready["sides"]["A"].value("ns", ""), testsupport::kCurlProgram, "-sSf",
                             "--cacert", ready.value("ca_file", ""), updateURL + "/latest.json"});
  EXPECT_TRUE(fetched && fetched->out == manifest) << (fetched ? fetched->out : fetched.error().Text());

  lab.Signal(SIGTERM);
  EXPECT_EQ(lab.Wait(60s), 0) << lab.Output();
  if (bus) {
    bus->CloseStdin();
    EXPECT_EQ(bus->Wait(), 0) << bus->Output();
  }
  // What the lab killed as it stopped may take a moment to be gone.
  EXPECT_TRUE(eventually([&] { return processesWith(mark).empty(); }, 5s))
      << ::testing::PrintToString(processesWith(mark));
}

INSTANTIATE_TEST_SUITE_P(Sessions, MeshLabOnADesktop,
                         ::testing::Values(DesktopSession{"BusAndDisplay", true},
                                           DesktopSession{"DisplayAlone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A's reports about B: baselines from entering on, numbered up with each
// poll in one series; B's daemon stopped brings exactly one "unreachable"
// once A's device has seen nothing from B for 70 s, and no baseline for B
// after it; B started, connected and in the network again brings exactly
// one "derp-recovery". A few minutes, by the watch's own limits.
TEST_F(MeshLabTest, ReportsFollowAPeerThatGoesAwayAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(build());
  if (IsSkipped()) return;
  const std::string b = peerKey(kOther);
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(meshed(kSide, lab_->TunnelIP4(kOther)));
  auto about = [&](const std::string& reason) {
    std::vector<nlohmann::json> out;
    for (const auto& r : lab_->Control().Reports()) {
      if (r.value("peer_public_key", "") == b && r.value("reason", "") == reason) out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x["seq"] < y["seq"]; });
    return out;
  };

  ASSERT_TRUE(eventually([&] { return about("derp-baseline").size() >= 2; }, 60s)) << lab_->Output(kSide);
  auto baselines = about("derp-baseline");
  const std::string epoch = baselines[0]["reporter_epoch"];
  EXPECT_EQ(epoch.size(), 22u);
  EXPECT_EQ(baselines[0]["seq"], 1);
  EXPECT_EQ(baselines[1]["seq"], 2);
  EXPECT_EQ(baselines[1]["reporter_epoch"], epoch);
  EXPECT_EQ(baselines[0]["source"], "derp_baseline");
  EXPECT_EQ(baselines[0]["transport"], "derp");

  ASSERT_TRUE(lab_->StopDaemon(kOther).has_value());
  // Quiet for 70 s after the last handshake that was still recent: up to
  // 70 s after a handshake at the stop, then 70 s more, and a pass.
  ASSERT_TRUE(eventually([&] { return !about("unreachable").empty(); }, 240s)) << lab_->Output(kSide);
  auto lost = about("unreachable");
  EXPECT_EQ(lost[0]["wg_reachable"], false);
  EXPECT_FALSE(lost[0].contains("transport"));
  EXPECT_EQ(lost[0]["source"], "reachability");
  EXPECT_EQ(lost[0]["reporter_epoch"], epoch);
  EXPECT_THAT(lab_->Output(kSide),
              HasSubstr("peer unreachable on all transports; reporting wg_reachable=false: " + b.substr(0, 12)));

  auto started = lab_->StartDaemon(kOther);
  ASSERT_TRUE(started) << started.error().Text();
  auto entered = lab_->ConnectAndEnter(kOther);
  ASSERT_TRUE(entered) << entered.error().Text() << "\n" << lab_->Output(kOther);
  ASSERT_TRUE(eventually([&] { return !about("derp-recovery").empty(); }, 120s)) << lab_->Output(kSide);
  EXPECT_THAT(lab_->Output(kSide), HasSubstr("peer reachable again via DERP baseline: " + b.substr(0, 12)));
  auto back = about("derp-recovery");
  EXPECT_EQ(back[0]["wg_reachable"], true);
  EXPECT_EQ(back[0]["transport"], "derp");
  EXPECT_EQ(about("unreachable").size(), 1u);
  EXPECT_EQ(back.size(), 1u);
  // Between the two, no baseline for the silent peer.
  for (const auto& r : about("derp-baseline")) {
    if (r["reporter_epoch"] != epoch) continue;
    EXPECT_FALSE(r["seq"] > lost[0]["seq"] && r["seq"] < back[0]["seq"]) << r.dump();
  }
}

// ---- Direct paths over the NATs of the lab, with ICE on. ----

// What a ping that ran throughout saw.
struct PingTally {
  int sent = 0;
  int answered = 0;
  // ping's own lines: one per reply with its wall-clock time, then the
  // summary; shown when too many went missing.
  std::string out;
};

// Pings `address` from `side` every 200 ms for `seconds` on a thread of
// its own; the tally once it has ended.
class BackgroundPing {
 public:
  BackgroundPing(MeshLab& lab, MeshLab::Side side, const std::string& address, int seconds)
      : thread_([&lab, side, address, seconds, this] {
          // ping's status says only whether any reply came; its summary
          // line has the counts.
          auto r = lab.Exec(
              side, testsupport::kShellProgram,
              {"-c", fmt::format("{} -D -n -i 0.2 -W 1 -w {} {}; true", testsupport::kPingProgram, seconds, address)});
          tally_.out = r ? r->out : "";
          const std::string& out = tally_.out;
          if (auto at = out.find(" packets transmitted, "); at != std::string::npos) {
            auto begin = out.rfind('\n', at);
            tally_.sent = std::stoi(out.substr(begin == std::string::npos ? 0 : begin + 1));
            tally_.answered = std::stoi(out.substr(at + std::strlen(" packets transmitted, ")));
          }
        }) {}
  PingTally Wait() {
    if (thread_.joinable()) thread_.join();
    return tally_;
  }
  ~BackgroundPing() { Wait(); }

 private:
  PingTally tally_;
  std::thread thread_;
};

// The wall-clock time in ping -D's form, for reading beside its lines.
std::string wallNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{:.3f}", std::chrono::duration<double>(now).count());
}

// At most this many replies may go missing while a path changes: a second
// of pings.
constexpr int kFewLost = 5;

class DirectPathTest : public MeshLabTest {
 protected:
  // The lab with ICE on and both daemons connected and in the network.
  void buildWithICE(testsupport::Nat natA, testsupport::Nat natB) {
    MeshLab::Options o;
    o.nats = {natA, natB};
    o.daemonArgs = {"-log-level", "debug"};
    ASSERT_NO_FATAL_FAILURE(build(o));
  }
  // The path word of the other side's peer on `side`.
  std::string pathOf(MeshLab::Side side) {
    for (const auto& p : peers(side)) return p.value("path", "");
    return "";
  }
  Json peerOf(MeshLab::Side side) {
    for (const auto& p : peers(side)) return p;
    return Json();
  }
  bool bothDirect(std::chrono::milliseconds timeout) {
    return eventually([&] { return pathOf(kSide) == "direct" && pathOf(kOther) == "direct"; }, timeout);
  }
  std::vector<nlohmann::json> reportsAbout(const std::string& peer, const std::string& reason) {
    std::vector<nlohmann::json> out;
    for (const auto& r : lab_->Control().Reports()) {
      if (r.value("peer_public_key", "") == peer && r.value("reason", "") == reason) out.push_back(r);
    }
    return out;
  }
};

struct NatRow {
  testsupport::Nat a, b;
  bool direct;  // both sides reach "direct"; else both stay on the relay
};

void PrintTo(const NatRow& row, std::ostream* os) {
  *os << testsupport::NatName(row.a) << " / " << testsupport::NatName(row.b);
}

class NatMatrix : public DirectPathTest, public ::testing::WithParamInterface<NatRow> {};

// Every row starts on the relay at once; the rows that libnice connects
// become "direct" on both sides, the others stay "derp", and a ping running
// throughout loses at most a few replies.
TEST_P(NatMatrix, RelayFirstThenDirect) {
  ASSERT_NO_FATAL_FAILURE(buildWithICE(GetParam().a, GetParam().b));
  if (IsSkipped()) return;
  EXPECT_EQ(pathOf(kSide), "derp");
  std::string ipB = lab_->TunnelIP4(kOther);
  ASSERT_TRUE(meshed(kSide, ipB)) << lab_->Output(kSide);

  BackgroundPing ping(*lab_, kSide, ipB, 25);
  std::string directAt = "never";
  if (GetParam().direct) {
    EXPECT_TRUE(bothDirect(20s)) << lab_->Output(kSide) << "\n----\n" << lab_->Output(kOther);
    directAt = wallNow();
    EXPECT_GT(peerOf(kSide).value("latency_ms", 0.0), 0.0);
  } else {
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(pathOf(kSide), "derp");
    EXPECT_EQ(pathOf(kOther), "derp");
  }
  PingTally t = ping.Wait();
  EXPECT_GT(t.sent, 0);
  EXPECT_GE(t.answered, t.sent - kFewLost)
      << t.answered << " of " << t.sent << "; direct on both sides seen at " << directAt << "\n"
      << t.out << "\nA: " << status(kSide)["transport"].dump() << "\n"
      << lab_->Output(kSide) << "\n----\nB: " << status(kOther)["transport"].dump() << "\n"
      << lab_->Output(kOther);
}

using testsupport::Nat;
INSTANTIATE_TEST_SUITE_P(Rows, NatMatrix,
                         ::testing::Values(NatRow{Nat::kOpen, Nat::kOpen, true},
                                           NatRow{Nat::kEndpointIndependent, Nat::kOpen, true},
                                           NatRow{Nat::kEndpointIndependent, Nat::kEndpointIndependent, true},
                                           NatRow{Nat::kEndpointDependent, Nat::kOpen, true},
                                           NatRow{Nat::kEndpointDependent, Nat::kEndpointDependent, false}),
                         [](const ::testing::TestParamInfo<NatRow>& row) {
                           auto name = [](Nat n) {
                             return n == Nat::kOpen                  ? "Open"
                                    : n == Nat::kEndpointIndependent ? "Independent"
                                                                     : "Dependent";
                           };
                           return std::string(name(row.param.a)) + name(row.param.b);
                         });

// On an open row: the forced fallback and its retry.
TEST_F(DirectPathTest, ForcedFallbackAndRetryOnAnOpenRow) {
  ASSERT_NO_FATAL_FAILURE(buildWithICE(Nat::kOpen, Nat::kOpen));
  if (IsSkipped()) return;
  std::string ipB = lab_->TunnelIP4(kOther);
  std::string keyB = peerKey(kOther);
  ASSERT_TRUE(meshed(kSide, ipB)) << lab_->Output(kSide);
  ASSERT_TRUE(bothDirect(30s)) << lab_->Output(kSide);

  ASSERT_TRUE(lab_->Command(kSide, "ForceDERP", {"peer_public_key=" + keyB}));
  EXPECT_EQ(pathOf(kSide), "degraded");
  EXPECT_TRUE(eventually([&] { return !reportsAbout(keyB, "derp-fallback:diagnostic-force-derp").empty(); }, 10s));
  EXPECT_TRUE(
      lab_->Daemon(kSide)->Process().WaitForOutput("ice retry attempt for degraded peer " + keyB.substr(0, 12), 30s))
      << lab_->Output(kSide);
  EXPECT_TRUE(bothDirect(60s)) << lab_->Output(kSide) << "\n----\n" << lab_->Output(kOther);
}

// On an open row: a cut of the UDP path between A and B and its end, with
// the relay carrying the ping meanwhile. A lab of its own: after a forced
// fallback and its recovery the cut would be the peer's fourth path change
// within the flap window, and a flapping peer's next retry may then be two
// minutes away.
TEST_F(DirectPathTest, ACutUDPPathOnAnOpenRow) {
  ASSERT_NO_FATAL_FAILURE(buildWithICE(Nat::kOpen, Nat::kOpen));
  if (IsSkipped()) return;
  std::string ipB = lab_->TunnelIP4(kOther);
  ASSERT_TRUE(meshed(kSide, ipB)) << lab_->Output(kSide);
  ASSERT_TRUE(bothDirect(30s)) << lab_->Output(kSide);

  // Both sides fall back, the relay answers the ping.
  ASSERT_TRUE(lab_->Nat().SetLoss(kSide, 100));
  EXPECT_TRUE(eventually([&] { return pathOf(kSide) == "degraded"; }, 10s)) << lab_->Output(kSide);
  EXPECT_TRUE(meshed(kSide, ipB));
  {
    BackgroundPing ping(*lab_, kSide, ipB, 5);
    PingTally t = ping.Wait();
    EXPECT_GE(t.answered, t.sent - kFewLost) << t.answered << " of " << t.sent;
  }
  EXPECT_TRUE(eventually([&] { return pathOf(kOther) == "degraded"; }, 10s)) << lab_->Output(kOther);
  // Lifted: "direct" again after the next retry (10 s after the fallback,
  // then 20 s and 40 s later while the cut lasts).
  ASSERT_TRUE(lab_->Nat().SetLoss(kSide, 0));
  EXPECT_TRUE(bothDirect(90s)) << lab_->Output(kSide) << "\n----\n" << lab_->Output(kOther);
}

// ---- A mesh of more than two. ----

// Five daemons with ICE on, D and E each behind an endpoint-dependent NAT
// (each meets the open ones directly, never the other): every pair meets
// over the relay at once, then directly but for D and E, whose pair stays
// on the relay; a ping from each daemon to all the others at once is
// answered. One daemon stopped and started again on its state rejoins
// every pair, over the relay and then directly.
TEST_F(MeshLabTest, FiveDaemonsMeshPairwiseAndOneRejoins) {
  using testsupport::Nat;
  MeshLab::Options o;
  o.holvaned = HOLVANED_PATH;
  o.nats = {Nat::kOpen, Nat::kOpen, Nat::kOpen, Nat::kEndpointDependent, Nat::kEndpointDependent};
  const std::vector<Nat> nats = o.nats;
  auto lab = MeshLab::Build(std::move(o));
  ASSERT_TRUE(lab) << lab.error().Text();
  lab_ = std::move(*lab);
  const std::vector<MeshLab::Side> all = lab_->Sides();
  auto started = lab_->StartAll(all);
  ASSERT_TRUE(started) << started.error().Text();
  auto connected = lab_->ConnectAll(all);
  ASSERT_TRUE(connected) << connected.error().Text();

  std::vector<std::string> ips, keys;
  for (auto side : all) {
    ips.push_back(lab_->TunnelIP4(side));
    keys.push_back(peerKey(side));
    ASSERT_FALSE(ips.back().empty()) << MeshLab::Name(side);
  }
  auto others = [&](MeshLab::Side side) {
    std::vector<std::string> out;
    for (auto other : all) {
      if (other != side) out.push_back(ips[other]);
    }
    return out;
  };
  auto outputs = [&] {
    std::string out;
    for (auto side : all) out += "---- " + MeshLab::Name(side) + ":\n" + lab_->Output(side);
    return out;
  };
  // The path word of every daemon for every other: [daemon][peer].
  auto paths = [&] {
    std::vector<std::vector<std::string>> out(all.size(), std::vector<std::string>(all.size()));
    for (auto side : all) {
      for (const auto& p : peers(side)) {
        auto at = std::find(keys.begin(), keys.end(), p.value("public_key", ""));
        if (at != keys.end()) out[side][static_cast<size_t>(at - keys.begin())] = p.value("path", "");
      }
    }
    return out;
  };
  const auto direct = [&](MeshLab::Side a, MeshLab::Side b) {
    return nats[a] != Nat::kEndpointDependent || nats[b] != Nat::kEndpointDependent;
  };
  // True when every pair of one of `sides` with any other is "direct" on
  // both sides where its row allows, and on the relay where it does not.
  auto settled = [&](const std::vector<MeshLab::Side>& sides) {
    auto p = paths();
    for (auto side : sides) {
      for (auto other : all) {
        if (other == side) continue;
        const std::string want = direct(side, other) ? "direct" : "derp";
        if (p[side][other] != want || p[other][side] != want) return false;
      }
    }
    return true;
  };
  // Every daemon of `from` pings its peers at once, repeating every 500 ms
  // for those that have not answered: true once each has answered, all
  // within 20 s (a relay client is made by the first datagram through it,
  // so a first handshake may wait for WireGuard's next attempt, 5 s
  // later). Not more often: WireGuard holds the pings back until its
  // handshake completes and then sends them at once, and a burst that
  // fills the relay's queue for a daemon drops other pairs' handshakes.
  auto allAnswer = [&](const std::vector<MeshLab::Side>& from) {
    std::vector<std::string> missing(all.size());
    std::vector<std::thread> pinging;
    for (auto side : from) {
      pinging.emplace_back([&, side] {
        auto to = others(side);
        std::string lost;
        auto first = testsupport::RunInNetns(lab_->Ns(side), [&] {
          auto replies = testsupport::FirstReplies(to, 500ms, 20s);
          if (!replies) {
            lost = replies.error().Text();
            return;
          }
          for (size_t i = 0; i < to.size(); i++) {
            if (!(*replies)[i]) lost += " " + to[i];
          }
        });
        missing[side] = first ? lost : first.error().Text();
      });
    }
    for (auto& t : pinging) t.join();
    bool ok = true;
    for (auto side : from) {
      EXPECT_EQ(missing[side], "") << MeshLab::Name(side) << " had no answer from these";
      ok = ok && missing[side].empty();
    }
    return ok;
  };

  // Every pair at once, over the relay until its direct path is validated,
  // and D's and E's over the relay for good: those two have answered each
  // other through it. Whether a daemon whose pairs all go direct receives
  // anything over the relay first depends on how soon its paths are
  // validated: one whose paths all were before its peers' first handshakes
  // reached it through the relay has received nothing there.
  ASSERT_TRUE(allAnswer(all)) << outputs();
  for (auto side : all) {
    if (nats[side] == Nat::kEndpointDependent) {
      EXPECT_GT(derpCounter(side, "derp_recv_packets"), 0u) << MeshLab::Name(side);
    }
  }

  // Then directly where the rows allow, on both sides.
  ASSERT_TRUE(eventually([&] { return settled(all); }, 30s)) << outputs();
  {
    std::vector<Result<std::vector<testsupport::PingTally>>> tallies(all.size(), Fail(Error("not run")));
    std::vector<std::thread> pinging;
    for (auto side : all) pinging.emplace_back([&, side] { tallies[side] = lab_->PingEach(side, others(side)); });
    for (auto& t : pinging) t.join();
    for (auto side : all) {
      ASSERT_TRUE(tallies[side]) << tallies[side].error().Text();
      for (const auto& t : *tallies[side]) {
        EXPECT_GT(t.answered, 0) << MeshLab::Name(side) << " to " << t.address << ": none of " << t.sent;
      }
    }
  }

  // C goes away and comes back on its state: the others keep it and meet
  // it again, first over the relay, then directly.
  const MeshLab::Side c = 2;
  ASSERT_EQ(lab_->StopDaemon(c), 0);
  for (auto side : all) {
    if (side == c) continue;
    bool keeps = false;
    for (const auto& p : peers(side)) keeps = keeps || p.value("public_key", "") == keys[c];
    EXPECT_TRUE(keeps) << MeshLab::Name(side) << " lost C";
  }
  // C comes back once every other has seen its direct path go silent and
  // fallen back to the relay. A daemon ignores offers for a session that
  // still holds a connection: an offer from the new C that came while a
  // peer still held the old one would be dropped, and that pair would meet
  // directly only at the next attempt of its controlling side (C's next
  // mesh poll, 30 s on, where C is that side).
  auto fellBack = [&](MeshLab::Side side) {
    if (side == c) return true;
    for (const auto& p : peers(side)) {
      if (p.value("public_key", "") == keys[c]) return p.value("path", "") == "degraded";
    }
    return false;
  };
  for (auto side : all) EXPECT_TRUE(eventually([&] { return fellBack(side); })) << MeshLab::Name(side);
  auto restarted = lab_->StartDaemon(c);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  auto back = lab_->ConnectAndEnter(c);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << lab_->Output(c);
  EXPECT_EQ(lab_->TunnelIP4(c), ips[c]);
  EXPECT_EQ(peerKey(c), keys[c]);
  ASSERT_TRUE(allAnswer({c})) << outputs();
  EXPECT_TRUE(allAnswer(all)) << outputs();
  EXPECT_TRUE(eventually([&] { return settled({c}); }, 30s)) << outputs();
}

}  // namespace
}  // namespace holvane::daemon
