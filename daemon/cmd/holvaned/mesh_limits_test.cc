// What a member of the network, or the control plane, can make a real daemon
// hold, tried in the mesh lab (real daemons in network namespaces, the
// stand-ins): many peers at a low descriptor limit, a flood of candidates,
// a relay URL aimed at a service of the daemon's own host. The daemon stays
// up, what it holds stays bounded, the other peers' traffic goes on, and the
// log says what was refused. Needs root.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "control/client.h"
#include "derp/constants.h"
#include "testsupport/derp_relay.h"
#include "testsupport/eventually.h"
#include "testsupport/mesh_lab.h"
#include "testsupport/netns.h"
#include "testsupport/scoped_env.h"
#include "testsupport/test_ca.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::MeshLab;
using Json = nlohmann::ordered_json;

constexpr auto kA = MeshLab::kA;
constexpr auto kB = MeshLab::kB;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// The VmRSS of a process, in KiB.
int64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

class MeshLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }
  // Here rather than in build(): a skip there would not end the test.
  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "the mesh lab needs root";
  }

  // The lab with both daemons started (with `args`) and connected, in no
  // network yet; `before` runs on the lab first (limits, more devices).
  // ASSERT_NO_FATAL_FAILURE around it ends the test on a failed step.
  void build(std::vector<std::string> args, const std::function<void(MeshLab&)>& before = nullptr) {
    MeshLab::Options o;
    o.holvaned = HOLVANED_PATH;
    o.daemonArgs = std::move(args);
    o.tag = "mx";
    auto lab = MeshLab::Build(std::move(o));
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
    if (before) before(*lab_);
    for (auto side : {kA, kB}) {
      auto started = lab_->StartDaemon(side);
      ASSERT_TRUE(started) << started.error().Text();
      auto c = lab_->Command(side, "Connect");
      ASSERT_TRUE(c) << c.error().Text() << "\n" << lab_->Output(side);
    }
  }

  Result<void> enter(MeshLab::Side side) {
    return lab_->Command(side, "EnterNetwork", {std::string("network_id=") + MeshLab::kNetwork});
  }
  Json peers(MeshLab::Side side) {
    auto p = lab_->RPC(side, "ListPeers");
    return p ? (*p)["peers"] : Json::array();
  }
  std::string pathOf(MeshLab::Side side, const std::string& key) {
    for (const auto& p : peers(side)) {
      if (p["public_key"] == key) return p["path"];
    }
    return "";
  }
  std::string keyOf(MeshLab::Side side) {
    auto p = lab_->RPC(side, "GetLocalProfile");
    return p ? (*p)["profile"].value("public_key", "") : "";
  }

  std::unique_ptr<MeshLab> lab_;
};

// More peers than the descriptor limit leaves direct paths for: the daemon
// stays up and answers, the direct paths fill the budget and the peers past
// it stay on the relay, said once with their number, and the real peer is
// still reached directly. Each side of the lab is a row, at its own limit
// (B's soft limit under a higher hard one, which the daemon takes whole at
// start); each has the other and the 100 idle devices as peers.
TEST_F(MeshLimits, ManyPeersAtALowDescriptorLimit) {
  struct Case {
    MeshLab::Side side;
    uint64_t soft, hard;  // the daemon takes the hard limit
    size_t budget;        // with one address an agent gathers on: (hard - 192) / 2
  };
  const Case cases[] = {{kA, 256, 256, 32}, {kB, 64, 224, 16}};
  ASSERT_NO_FATAL_FAILURE(build({}, [&](MeshLab& lab) {
    for (const Case& c : cases) lab.SetDescriptorLimit(c.side, c.soft, c.hard);
    lab.AddIdleDevices(kB, 100);
  }));
  for (const Case& c : cases) ASSERT_TRUE(enter(c.side)) << lab_->Output(c.side);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hard);
    const MeshLab::Side other = c.side == kA ? kB : kA;
    const std::string otherKey = keyOf(other);
    ASSERT_TRUE(Eventually([&] { return pathOf(c.side, otherKey) == "direct"; }, 90s)) << lab_->Output(c.side);

    const std::string out = lab_->Output(c.side);
    EXPECT_EQ(occurrences(out, fmt::format("descriptor limit: {}", c.hard)), 1u) << out;
    EXPECT_EQ(occurrences(out, fmt::format("direct paths: at most {} at once", c.budget)), 1u) << out;
    const std::string past = fmt::format("; {} more peers stay on the relay", 101 - c.budget);
    EXPECT_EQ(occurrences(out, "direct paths: the budget is in use"), 1u) << out;
    EXPECT_EQ(occurrences(out, past), 1u) << out;
    EXPECT_EQ(occurrences(out, "ice session"), 0u) << "no line per refused peer:\n" << out;

    Json list = peers(c.side);
    EXPECT_EQ(list.size(), 101u);
    size_t relayed = 0;
    for (const auto& p : list) relayed += p["path"] == "derp";
    EXPECT_GE(relayed, 101 - c.budget);
    auto status = lab_->RPC(c.side, "GetStatus");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ((*status)["status"]["peer_count"], 101);
  }
}

// A member floods the daemon with candidates for its session: the daemon
// takes a bounded number, says so once, keeps its memory, and another
// peer's signalling still gets through at once.
TEST_F(MeshLimits, ACandidateFlood) {
  // The daemons' sanitizer keeps no freed memory back, so that what they
  // hold is what their resident memory shows.
  testsupport::ScopedEnv env;
  const char* asan = ::getenv("ASAN_OPTIONS");
  env.Set("ASAN_OPTIONS",
          std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  ASSERT_NO_FATAL_FAILURE(build({}));
  const std::string flooder = lab_->AddIdleDevices(kB, 1).front();
  ASSERT_TRUE(enter(kA));
  const std::string keyA = keyOf(kA), keyB = keyOf(kB);
  const pid_t pidA = lab_->Daemon(kA)->Process().Pid();

  // The flooder's own signalling channel, opened from B's namespace (from
  // where the hub is reached) with B's user's token.
  control::Client::Options co;
  co.print = [](std::string_view) {};
  auto client = std::make_shared<control::Client>(lab_->ControlURL(), MeshLab::TokenOf(kB), flooder, co);
  Result<void> opened = Ok();
  ASSERT_TRUE(testsupport::RunInNetns(
      lab_->Ns(kB), [&] { opened = client->Connect(Context::Background(), MeshLab::kNetwork, nullptr); }));
  ASSERT_TRUE(opened) << opened.error().Text();
  const int64_t before = residentKiB(pidA);

  struct Case {
    size_t messages, perMessage;
  };
  size_t sent = 0;
  for (const Case& c : {Case{200, 400}, Case{600, 50}}) {
    for (size_t i = 0; i < c.messages; i++, sent++) {
      std::vector<std::string> flood;
      for (size_t j = 0; j < c.perMessage; j++) {
        flood.push_back(fmt::format("1 1 udp 2015363327 203.0.{}.{} {} typ host", sent % 250, j % 250, 1024 + j));
      }
      ASSERT_TRUE(client->SendICECandidate(Context::Background(), keyA, flood));
    }
  }
  // B enters while A still works through the flood: their direct path comes
  // as it would without one.
  ASSERT_TRUE(enter(kB));
  EXPECT_TRUE(Eventually([&] { return pathOf(kA, keyB) == "direct" && pathOf(kB, keyA) == "direct"; }, 60s))
      << lab_->Output(kA);
  ASSERT_TRUE(lab_->Control().WaitForSignalEvent(
      [&](const auto& e) { return e.event == "message" && e.pk == flooder && e.type == "candidate"; }));

  const std::string out = lab_->Output(kA);
  EXPECT_EQ(occurrences(out, "ice candidate " + flooder.substr(0, 12) + ": more than 25 remote candidates"), 1u) << out;
  EXPECT_EQ(occurrences(out, "ice candidate "), 1u) << "no line per dropped candidate";
  // Taken, the 110,000 candidates held about 60 MB; dropped, the messages
  // leave a few behind.
  EXPECT_LT(residentKiB(pidA) - before, 24 * 1024) << "before " << before << " KiB";
  (void)client->Close();
}

// A control plane that names a relay of its own for each of 100 peers, at
// a descriptor limit that a client of every relay would run past (about 4
// descriptors each): the daemon takes the first 16 relays and says once
// that the other peers have none. Whether the relays hold its connections,
// refuse the upgrade or do not listen at all, it lives, answers, and dials
// no relay past the 16. The fault: a client per relay URL, so that the
// daemon ran out of descriptors and ended.
TEST_F(MeshLimits, ARelayForEveryPeerAtALowDescriptorLimit) {
  constexpr size_t kPeers = 100;
  MeshLab::Options o;
  o.holvaned = HOLVANED_PATH;
  o.nats = {testsupport::Nat::kOpen};
  // A mesh poll a second: a few polls within the test.
  o.daemonArgs = {"-disable-ice", "-lab-speedup", "30"};
  o.tag = "mr";
  auto built = MeshLab::Build(std::move(o));
  ASSERT_TRUE(built) << built.error().Text();
  lab_ = std::move(*built);
  lab_->SetDescriptorLimit(kA, 160);
  const std::vector<std::string> idle = lab_->AddIdleDevices(kA, kPeers);
  std::unique_ptr<testsupport::DerpRelay> relays;
  auto inHub = [&](const std::function<void()>& fn) {
    ASSERT_TRUE(testsupport::RunInNetns(lab_->Nat().PublicNs(), fn));
  };
  inHub([&] {
    testsupport::DerpRelay::Options ro;
    ro.server.tls = false;
    ro.server.address = MeshLab::kHubAddress;
    ro.ports = kPeers;
    relays = std::make_unique<testsupport::DerpRelay>(ro);
  });
  const std::vector<std::string> urls = relays->URLs();
  for (size_t i = 0; i < kPeers; i++) lab_->Control().SetPeerRoute(idle[i], {.derpURL = urls[i]});
  // The relays dialled so far, by the host and port their requests name
  // (none come while they are stopped).
  std::set<std::string> hosts;
  auto dialled = [&] {
    if (auto* server = relays->Server()) {
      for (const auto& r : server->Requests()) hosts.insert(r.Header("Host"));
    }
    return hosts;
  };

  struct Case {
    const char* name;
    std::function<void()> relaysDo;
    bool held;  // the daemon's clients stay connected
  };
  const Case cases[] = {
      {"hold", [] {}, true},
      {"refuse the upgrade", [&] { relays->Server()->Script("GET", "/derp", {.status = 403}); }, false},
      {"do not listen",
       [&] {
         (void)dialled();
         inHub([&] { relays->Stop(); });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.relaysDo();
    ASSERT_TRUE(lab_->StartDaemon(kA));
    const std::string key = keyOf(kA);
    const size_t fetched = lab_->Control().ConfigFetches(key);
    ASSERT_TRUE(lab_->ConnectAndEnter(kA)) << lab_->Output(kA);
    // Connect, entering and a few polls have applied the configuration.
    ASSERT_TRUE(Eventually([&] { return lab_->Control().ConfigFetches(key) >= fetched + 5; }, 60s)) << lab_->Output(kA);
    if (c.held) {
      EXPECT_TRUE(Eventually([&] { return dialled().size() == derp::kMaxRelayClients; }, 60s)) << dialled().size();
      EXPECT_EQ(relays->Clients().size(), 1u) << "the daemon, on 16 of the relay's ports";
    }

    EXPECT_FALSE(lab_->Daemon(kA)->Process().Wait(0ms)) << lab_->Output(kA);
    auto status = lab_->RPC(kA, "GetStatus");
    ASSERT_TRUE(status) << status.error().Text() << "\n" << lab_->Output(kA);
    EXPECT_EQ((*status)["status"]["peer_count"], kPeers);
    size_t relayed = 0, none = 0;
    for (const auto& p : peers(kA)) {
      relayed += p["path"] == "derp";
      none += p["path"] == "waiting" && p.value("last_error", "") == "no-derp-route";
    }
    EXPECT_EQ(relayed, derp::kMaxRelayClients);
    EXPECT_EQ(none, kPeers - derp::kMaxRelayClients);
    const std::string out = lab_->Output(kA);
    EXPECT_EQ(occurrences(out,
                          "peer configuration names 100 relays, more than the 16 taken; 84 peers past them "
                          "have no relay"),
              1u)
        << out;
    EXPECT_LE(dialled().size(), derp::kMaxRelayClients);
  }
}

// A relay URL that names the daemon's own host is refused unless the daemon
// was told that its relays may be local: by its loopback address, its LAN
// address, a name for that, the tunnel's address and our own ULA (the
// tunnel's too), each the relay of one of A's peers.
TEST_F(MeshLimits, ARelayOnTheDaemonsOwnHost) {
  ASSERT_NO_FATAL_FAILURE(build({"-disable-ice"}));
  // A service on every address of A's host (a relay, though not at the
  // paths the URLs name).
  std::unique_ptr<testsupport::DerpRelay> local;
  ASSERT_TRUE(testsupport::RunInNetns(lab_->Ns(kA), [&] {
    testsupport::DerpRelay::Options o;
    o.server.tls = false;
    o.server.address = "::";
    local = std::make_unique<testsupport::DerpRelay>(o);
  }));
  const std::string port = std::to_string(local->Port());
  const std::string lanA = lab_->Nat().peer(kA).address, tunA = lab_->TunnelIP4(kA);
  auto status = lab_->RPC(kA, "GetStatus");
  ASSERT_TRUE(status);
  const std::string ulaA = (*status)["status"].value("ipv6", "");
  ASSERT_FALSE(tunA.empty() || ulaA.empty());
  ASSERT_TRUE(lab_->SetHosts(kA, "127.0.0.1 localhost\n" + lanA + " relay.home.test\n"));

  struct Relay {
    std::string path, host, address;  // the address named in the refusal
  };
  const Relay relays[] = {
      {"/admin/wipe", "127.0.0.1", "127.0.0.1"}, {"/admin/lan", lanA, lanA},
      {"/admin/name", "relay.home.test", lanA},  {"/admin/tunnel", tunA, tunA},
      {"/admin/ula", "[" + ulaA + "]", ulaA},
  };
  // B, and devices of B's user that A finds in the network beside it.
  std::vector<std::string> owners = {keyOf(kB)};
  for (const auto& key : lab_->AddIdleDevices(kB, std::size(relays) - 1)) owners.push_back(key);
  auto url = [&](const Relay& r) { return "http://" + r.host + ":" + port + r.path; };
  for (size_t i = 0; i < std::size(relays); ++i) lab_->Control().SetPeerRoute(owners[i], {.derpURL = url(relays[i])});
  // B's daemon would take the idle devices' relays at A's addresses, which
  // are not its own host's, and reach A's service itself.
  ASSERT_TRUE(lab_->Command(kB, "Disconnect"));

  struct Case {
    std::vector<std::string> args;
    bool used;
  };
  for (const Case& c : {Case{{}, false}, Case{{"-allow-local-relays"}, true}}) {
    SCOPED_TRACE(c.used);
    (void)lab_->StopDaemon(kA);
    ASSERT_TRUE(lab_->StartDaemon(kA, c.args));
    ASSERT_TRUE(lab_->Command(kA, "Connect")) << lab_->Output(kA);
    ASSERT_TRUE(enter(kA)) << lab_->Output(kA);
    for (const Relay& r : relays) {
      SCOPED_TRACE(r.path);
      const std::string refused = "derp relay " + url(r) + " refused: connect to derp relay " + url(r) + ": dial " +
                                  r.host + ":" + port + ": derp: rejecting unsafe relay address " + r.address;
      if (c.used) {
        // The request reaches what listens there (not a relay at that path).
        EXPECT_TRUE(Eventually([&] { return !local->Server()->RequestsTo("GET", r.path).empty(); }, 60s))
            << lab_->Output(kA);
      } else {
        EXPECT_TRUE(lab_->Daemon(kA)->Process().WaitForOutput(refused)) << lab_->Output(kA);
      }
    }
    if (c.used) {
      EXPECT_EQ(occurrences(lab_->Output(kA), "refused"), 0u) << lab_->Output(kA);
    } else {
      // WireGuard keeps knocking; each refusal is said once, and nothing
      // reaches the local service.
      std::this_thread::sleep_for(6s);
      for (const Relay& r : relays) EXPECT_EQ(occurrences(lab_->Output(kA), "derp relay " + url(r) + " refused"), 1u);
      EXPECT_TRUE(local->Server()->Requests().empty()) << local->Server()->Requests()[0].target;
    }
  }
}

}  // namespace
}  // namespace holvane::daemon
