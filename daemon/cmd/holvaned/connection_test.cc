// The connection lifecycle in process: connect, entering and leaving a
// network, the mesh poll on the fake clock and disconnect, against the
// stand-in control plane, with a fake tunnel in place of the real one (the
// lab test runs the real one).
#include "holvaned/connection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "derp/constants.h"
#include "derp/nodekey.h"
#include "holvaned/budget.h"
#include "holvaned/connection_testing.h"
#include "holvaned/constants.h"
#include "holvaned/fake_ip_hint.h"
#include "ipc/command.h"
#include "media/testing.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::OtherDevice;
using testsupport::ControlPlane;
using testsupport::Reply;

class Lifecycle : public testing::ConnectionTest {
 protected:
  // Down, with nothing of a connection left.
  void expectDown() {
    std::lock_guard lk(d_.connMu);
    EXPECT_FALSE(d_.vpnActive);
    EXPECT_FALSE(d_.derpMgr);
    EXPECT_FALSE(d_.iceMgr);
    EXPECT_FALSE(d_.tunIf);
    EXPECT_FALSE(d_.table);
    EXPECT_FALSE(d_.cli);
    EXPECT_FALSE(d_.connTasks);
    EXPECT_TRUE(d_.activeRoom.empty());
    EXPECT_TRUE(d_.assignedIP4.empty());
    if (tun_) {
      EXPECT_TRUE(tun_->IsClosed());
    }
  }
};

TEST_F(Lifecycle, ConnectRegistersAndBringsTheTunnelUp) {
  auto r = run("connect");
  ASSERT_TRUE(r.OK) << r.Error;

  auto peers = control_.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].body["public_key"], d_.peerKey());
  EXPECT_EQ(peers[0].body["platform"], "linux");
  EXPECT_EQ(peers[0].body["derp_node_key"], derp::NodeKeyText(derp::PublicOf(d_.derpKey)));
  EXPECT_FALSE(peers[0].body.contains("wg_endpoint"));
  // derp.key was made by connect, since start-up did not load one here.
  EXPECT_TRUE(stateHas("derp.key"));

  EXPECT_EQ(tunNames_, std::vector<std::string>{"utun"});
  ASSERT_EQ(tunAddrs_.size(), 2u);
  EXPECT_EQ(tunAddrs_[0].String(), peers[0].ip4 + "/32");
  EXPECT_EQ(tunAddrs_[1].String(), peers[0].ip6 + "/128");
  EXPECT_TRUE(tun_->IsUp());
  EXPECT_THAT(log_.WaitFor("registered peer id="), HasSubstr("ip4=" + peers[0].ip4));
  EXPECT_EQ(log_.WaitFor("TUN utun up; addrs="),
            "TUN utun up; addrs=[" + peers[0].ip4 + "/32 " + peers[0].ip6 + "/128]");
  {
    std::lock_guard lk(d_.connMu);
    EXPECT_TRUE(d_.vpnActive);
    EXPECT_EQ(d_.assignedIP4, peers[0].ip4);
    EXPECT_TRUE(d_.activeRoom.empty());
  }

  // Twice: refused, and nothing is registered or made again.
  auto again = run("connect");
  EXPECT_FALSE(again.OK);
  EXPECT_EQ(again.Error, "VPN already active");
  EXPECT_EQ(control_.Peers().size(), 1u);
  EXPECT_EQ(tunNames_.size(), 1u);

  EXPECT_TRUE(run("disconnect").OK);
  expectDown();
  // Down: disconnect does nothing, entering and leaving are refused.
  EXPECT_TRUE(run("disconnect").OK);
  EXPECT_EQ(run("enter_network", {{"network_id", "n1"}}).Error, "VPN is not active");
  EXPECT_EQ(run("leave_network").Error, "VPN is not active");
}

// Each failing step of connect: its text, and nothing left behind.
TEST_F(Lifecycle, FailingConnectStepsLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no credential", [&] { env_.Set("HOLVANE_DAEMON_JWT", nullptr); }, "load auth token: read "},
      {"registration refused",
       [&] {
         server_.Script("POST", "/api/peers/register", Reply{403, {}, R"({"error":"device revoked"})"});
       },
       "register peer: "},
      {"no addresses",
       [&] {
         server_.Script("POST", "/api/peers/register", Reply{200, {}, R"({"peer":{"id":"p1"}})"});
       },
       "parse assigned IPs: control plane returned no VPN addresses"},
      {"a bad address",
       [&] {
         server_.Script("POST", "/api/peers/register", Reply{200, {}, R"({"peer":{"id":"p1","ip4":"198.18.x"}})"});
       },
       "parse assigned IPs: ip4 \"198.18.x\": "},
      {"the host's routes unreadable", [&] { hostRoutesErr_ = Error("read host routes: permission denied"); },
       "read host routes: permission denied"},
      {"our address on a network the host reaches through its LAN",
       [&] {
         server_.Script("POST", "/api/peers/register", Reply{200, {}, R"({"peer":{"id":"p1","ip4":"198.18.7.5"}})"});
         hostRoutes_ = {{IpPrefix::Parse("198.18.7.0/24").value(), "eth0"}};
       },
       "parse assigned IPs: ip4 \"198.18.7.5\": 198.18.7.5 is routed through eth0 by the host's route 198.18.7.0/24"},
      {"tunnel creation failing", [&] { tunErr_ = Error("operation not permitted"); },
       "create tun: operation not permitted"},
      {"tunnel up failing", [&] { upErr_ = Error("bind: address in use"); }, "tun up: bind: address in use"},
      {"configuration refused",
       [&] {
         server_.Script("GET", "/api/peers/config", Reply{500, {}, R"({"error":"db down"})"});
       },
       "fetch initial config: "},
      {"configuration not applied", [&] { configureErr_ = Error("bad key"); }, "apply initial wg config: bad key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("HOLVANE_DAEMON_JWT", ControlPlane::kUserToken);
    server_.ClearScript("POST", "/api/peers/register");
    server_.ClearScript("GET", "/api/peers/config");
    tunErr_ = upErr_ = configureErr_ = hostRoutesErr_ = std::nullopt;
    hostRoutes_.clear();
    tun_.reset();
    c.arrange();

    auto r = run("connect");
    EXPECT_FALSE(r.OK);
    EXPECT_THAT(r.Error, ::testing::StartsWith(c.want));
    expectDown();
  }
  // And then it connects.
  env_.Set("HOLVANE_DAEMON_JWT", ControlPlane::kUserToken);
  server_.ClearScript("POST", "/api/peers/register");
  server_.ClearScript("GET", "/api/peers/config");
  tunErr_ = upErr_ = configureErr_ = hostRoutesErr_ = std::nullopt;
  hostRoutes_.clear();
  EXPECT_TRUE(run("connect").OK);
}

TEST_F(Lifecycle, STUNFailureIsOnlyLogged) {
  server_.Script("GET", "/api/stun/servers", Reply{502, {}, "{}"});
  ASSERT_TRUE(run("connect").OK);
  EXPECT_THAT(log_.WaitFor("fetch STUN servers: "), HasSubstr("(continuing with host candidates only)"));
}

TEST_F(Lifecycle, EnteringAndLeavingNetworks) {
  auto bo = addDevice("user-2");
  auto cy = addDevice("user-3");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  control_.AddNetwork("n2", {ControlPlane::kUserID, "user-3"});
  ASSERT_TRUE(run("connect").OK);
  // The user config: everyone who shares a network.
  EXPECT_EQ(tableKeys().size(), 2u);

  EXPECT_EQ(run("enter_network", {{"network_id", "  "}}).Error, "network_id required");
  auto entered = run("enter_network", {{"network_id", " n1 "}});
  ASSERT_TRUE(entered.OK) << entered.Error;
  EXPECT_EQ(tableKeys(), std::vector<std::string>{bo.key});
  EXPECT_EQ(tun_->V4Routes(), std::set<IpAddr>{*IpAddr::Parse(bo.ip4)});
  {
    std::lock_guard lk(d_.connMu);
    EXPECT_EQ(d_.activeRoom, "n1");
    // Without ICE no signalling task runs.
    EXPECT_FALSE(d_.sigCxl);
  }
  // The older parameter name, and another network without leaving first.
  ASSERT_TRUE(run("enter_room", {{"room_id", "n2"}}).OK);
  EXPECT_EQ(tableKeys(), std::vector<std::string>{cy.key});
  EXPECT_EQ(tun_->V4Routes(), std::set<IpAddr>{*IpAddr::Parse(cy.ip4)});

  // A step that fails, at the control plane or at the device, leaves the
  // daemon in the network it was in, the device with what it had.
  struct Failing {
    std::string name, cmd;
    std::map<std::string, std::string> params;
    std::function<void()> arrange;
    std::string want;
  };
  const Failing failing[] = {
      {"a network the control plane refuses",
       "enter_network",
       {{"network_id", "n3"}},
       [&] {
         server_.ScriptOnce("GET", "/api/peers/config", Reply{403, {}, R"({"error":"not a member"})"});
       },
       "fetch room config: control fetch-config: HTTP 403: "},
      {"a network's peers the device refuses",
       "enter_network",
       {{"network_id", "n1"}},
       [&] { tun_->FailConfigure(Error("bad key")); },
       "apply room config: bad key"},
      {"the user's config refused",
       "leave_network",
       {},
       [&] {
         server_.ScriptOnce("GET", "/api/peers/config", Reply{500, {}, R"({"error":"db down"})"});
       },
       "fetch user config: control fetch-config: HTTP 500: "},
      {"the user's peers the device refuses",
       "leave_network",
       {},
       [&] { tun_->FailConfigure(Error("bad key")); },
       "apply user config: bad key"},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    auto device = tun_->GetIPC();
    ASSERT_TRUE(device);
    f.arrange();
    auto r = run(f.cmd, f.params);
    tun_->FailConfigure(std::nullopt);
    EXPECT_FALSE(r.OK);
    EXPECT_THAT(r.Error, ::testing::StartsWith(f.want));
    EXPECT_EQ(tun_->GetIPC().value_or("<error>"), *device);
    std::lock_guard lk(d_.connMu);
    EXPECT_EQ(d_.activeRoom, "n2");
  }

  ASSERT_TRUE(run("leave_room").OK);
  EXPECT_EQ(tableKeys().size(), 2u);
  {
    std::lock_guard lk(d_.connMu);
    EXPECT_TRUE(d_.activeRoom.empty());
  }
  // Leaving again is no error.
  EXPECT_TRUE(run("leave_network").OK);
  // Not one signalling connection was opened.
  EXPECT_TRUE(control_.SignalLog().empty());
}

// The mesh poll on the fake clock: a peer added at the control plane
// appears at the next poll, one that left goes, and the tunnel's routes
// follow.
TEST_F(Lifecycle, MeshPollFollowsTheNetwork) {
  auto bo = addDevice("user-2");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2", "user-3"});
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  EXPECT_EQ(tableKeys(), std::vector<std::string>{bo.key});

  auto cy = addDevice("user-3");
  size_t fetches = server_.RequestsTo("GET", "/api/peers/config").size();
  // Before the poll's time nothing is fetched.
  ASSERT_TRUE(connectionLoopsIdle());
  clock_.Advance(kMeshPollInterval - 1s);
  EXPECT_EQ(server_.RequestsTo("GET", "/api/peers/config").size(), fetches);
  clock_.Advance(1s);
  // Idle again: the poll that was due has been made and applied.
  ASSERT_TRUE(connectionLoopsIdle());
  auto want = std::vector<std::string>{bo.key, cy.key};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tableKeys(), want);
  {
    auto last = server_.RequestsTo("GET", "/api/peers/config").back();
    EXPECT_EQ(last.query, "room_id=n1");
  }

  // A failing poll is logged, the table kept and the device left with what
  // it had.
  struct PollFailure {
    std::string name;
    std::function<void()> arrange;
    std::string line;
  };
  const PollFailure failures[] = {
      {"the control plane refusing",
       [&] {
         server_.ScriptOnce("GET", "/api/peers/config", Reply{500, {}, R"({"error":"db down"})"});
       },
       "mesh poll: control fetch-config: HTTP 500: "},
      {"the device refusing", [&] { tun_->FailConfigure(Error("bad key")); }, "mesh apply: bad key"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto device = tun_->GetIPC();
    ASSERT_TRUE(device);
    f.arrange();
    ASSERT_TRUE(connectionLoopsIdle());
    clock_.Advance(kMeshPollInterval);
    EXPECT_THAT(log_.WaitFor(f.line), ::testing::StartsWith(f.line));
    ASSERT_TRUE(connectionLoopsIdle());
    tun_->FailConfigure(std::nullopt);
    EXPECT_EQ(tableKeys(), want);
    EXPECT_EQ(tun_->GetIPC().value_or("<error>"), *device);
  }

  // Disconnect ends the loop: the clock has no sleeper of it left.
  EXPECT_TRUE(run("disconnect").OK);
  expectDown();
}

// A configuration past the largest network taken, through the stand-in:
// one member registers more devices than it takes, then another member
// one. The places are shared (the second member's device stays, the
// first's first listed fill the rest), and whose devices were dropped is
// said once while it stays the same (not at every poll), and again when it
// changes.
TEST_F(Lifecycle, PeersPastTheLargestNetworkAreSharedBetweenUsers) {
  control_.AddUser("user-2", "Bo", {"token-of-user-2"});
  control_.AddUser("user-3", "Carol", {"token-of-user-3"});
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2", "user-3"});
  std::vector<std::string> bo;
  for (size_t i = 0; i < kMaxNetworkPeers + 76; i++) {
    bo.push_back(wg::GenerateKeyPair()->PublicKeyBase64());
    control_.AddPeer("user-2", bo.back());
  }
  const std::string carol = wg::GenerateKeyPair()->PublicKeyBase64();
  control_.AddPeer("user-3", carol);
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  std::vector<std::string> taken(bo.begin(), bo.begin() + kMaxNetworkPeers - 1);
  taken.push_back(carol);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(tableKeys(), taken);
  auto said = [&](const std::string& line) {
    const auto lines = log_.All();
    return std::count(lines.begin(), lines.end(), line);
  };
  // Connect's user configuration lists the same peers as the network's: one
  // line for both.
  const std::string line =
      "peer configuration lists 1101 peers, more than the 1024 taken; dropped 77 of user \"user-2\"";
  EXPECT_EQ(said(line), 1) << fmt::format("{}", fmt::join(log_.All(), "\n"));

  ASSERT_TRUE(connectionLoopsIdle());
  clock_.Advance(kMeshPollInterval);
  ASSERT_TRUE(connectionLoopsIdle());
  EXPECT_EQ(said(line), 1) << "said again at a poll with as many peers";

  control_.AddPeer("user-2", wg::GenerateKeyPair()->PublicKeyBase64());
  clock_.Advance(kMeshPollInterval);
  ASSERT_TRUE(connectionLoopsIdle());
  EXPECT_EQ(said("peer configuration lists 1102 peers, more than the 1024 taken; dropped 78 of user \"user-2\""), 1);
  EXPECT_EQ(tableKeys(), taken);
}

// Relays past the bound on relay clients: their peers have none, which
// their status says, and the daemon says so once while the numbers stay
// the same (not at every poll), and again when they change. Peers that
// leave the configuration leave nothing in the relay manager.
TEST_F(Lifecycle, RelaysPastTheBoundAreSaidOncePerChange) {
  control_.AddUser("user-2", "Bo", {"token-of-user-2"});
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  auto addRelayedPeer = [&](size_t i) {
    const std::string key = wg::GenerateKeyPair()->PublicKeyBase64();
    control_.AddPeer("user-2", key, derp::NodeKeyText(derp::PublicOf(derp::GenerateNodeKey().value())));
    control_.SetPeerRoute(key, {.derpURL = fmt::format("https://relay-{}.test/derp", i)});
  };
  for (size_t i = 0; i < derp::kMaxRelayClients + 4; i++) addRelayedPeer(i);
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  auto said = [&](const std::string& line) {
    const auto lines = log_.All();
    return std::count(lines.begin(), lines.end(), line);
  };
  auto withoutRelay = [&] {
    auto r = run("list_peers");
    size_t n = 0;
    for (const auto& p : std::get<std::vector<ipc::ConnectedPeer>>(r.Data)) {
      n += p.LastError == "no-derp-route" && p.Path == "waiting" && p.RelayURL.empty();
    }
    return n;
  };
  const std::string line =
      "peer configuration names 20 relays, more than the 16 taken; 4 peers past them have no relay";
  EXPECT_EQ(said(line), 1) << fmt::format("{}", fmt::join(log_.All(), "\n"));
  EXPECT_EQ(withoutRelay(), 4u);

  ASSERT_TRUE(connectionLoopsIdle());
  clock_.Advance(kMeshPollInterval);
  ASSERT_TRUE(connectionLoopsIdle());
  EXPECT_EQ(said(line), 1) << "said again at a poll with as many relays";

  addRelayedPeer(derp::kMaxRelayClients + 4);
  clock_.Advance(kMeshPollInterval);
  ASSERT_TRUE(connectionLoopsIdle());
  EXPECT_EQ(said("peer configuration names 21 relays, more than the 16 taken; 5 peers past them have no relay"), 1);
  EXPECT_EQ(withoutRelay(), 5u);

  // A network without them: what they held in the relay manager goes.
  control_.AddNetwork("n2", {ControlPlane::kUserID});
  std::shared_ptr<derp::Manager> relays;
  std::vector<std::string> nodeKeys;
  {
    std::lock_guard lk(d_.connMu);
    relays = d_.derpMgr;
    for (const auto& r : d_.table->All()) nodeKeys.push_back(r.DERPNodeKey);
  }
  for (const auto& k : nodeKeys) relays->SetSuppressed(k, true);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n2"}}).OK);
  for (const auto& k : nodeKeys) EXPECT_FALSE(relays->IsSuppressed(k)) << k;
}

// With the configuration route held back past the fetch limit, a fetch
// under way (connect's, the mesh poll's, entering's, leaving's) holds up
// neither status nor disconnect, and disconnect ends it at once.
TEST_F(Lifecycle, AHeldBackFetchHoldsUpNeitherStatusNorDisconnect) {
  control_.AddNetwork("n1", {ControlPlane::kUserID});
  auto fetches = [&] { return server_.RequestsTo("GET", "/api/peers/config").size(); };
  auto meshPollEnded = [&] {
    for (const auto& line : log_.All()) {
      if (line.starts_with("mesh poll: ")) return true;
    }
    return false;
  };
  auto command = [&](std::string cmd, std::map<std::string, std::string> params) {
    return std::optional(std::async(std::launch::async, [this, cmd, params] { return run(cmd, params).Error; }));
  };
  struct Case {
    std::string name;
    bool connected;  // connected and in n1 before
    // Starts the operation whose fetch is held back; its error text, if it
    // is a command.
    std::function<std::optional<std::future<std::string>>()> start;
    std::string want;
  } cases[] = {
      {"connecting", false, [&] { return command("connect", {}); }, "fetch initial config: "},
      {"the mesh poll", true,
       [&]() -> std::optional<std::future<std::string>> {
         EXPECT_TRUE(connectionLoopsIdle());
         clock_.Advance(kMeshPollInterval);
         return std::nullopt;
       },
       ""},
      {"entering", true,
       [&] {
         return command("enter_network", {{"network_id", "n1"}});
       },
       "VPN is not active"},
      {"leaving", true, [&] { return command("leave_network", {}); }, "VPN is not active"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Delay("GET", "/api/peers/config", 0ms);
    if (c.connected) {
      ASSERT_TRUE(run("connect").OK);
      ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
    }
    server_.Delay("GET", "/api/peers/config", 60s);
    size_t before = fetches();
    auto began = std::chrono::steady_clock::now();
    auto outcome = c.start();
    for (int i = 0; i < 2000 && fetches() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(fetches(), before);
    auto ended = [&] { return outcome ? outcome->wait_for(0s) == std::future_status::ready : meshPollEnded(); };

    auto status = run("status");
    EXPECT_TRUE(status.OK) << status.Error;
    EXPECT_FALSE(ended()) << "status waited for the fetch";

    EXPECT_TRUE(run("disconnect").OK);
    expectDown();
    if (outcome) EXPECT_THAT(outcome->get(), ::testing::StartsWith(c.want));
    EXPECT_FALSE(meshPollEnded());
    EXPECT_LT(std::chrono::steady_clock::now() - began, kConfigFetchTimeout)
        << "the fetch ran to its limit instead of ending with the connection";
  }
}

// Holds the configuration fetches of one network until the test lets
// them go, whatever their context says: an answer that arrives just as
// its connection ends or its network is left.
struct FetchGate {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> held;
  bool waiting = false;

  void hold(std::string network) {
    std::lock_guard lk(mu);
    held = std::move(network);
  }
  bool waitForFetch() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return waiting; });
  }
  void release() {
    std::lock_guard lk(mu);
    held.reset();
    cv.notify_all();
  }
};

class GatedClient : public control::Client {
 public:
  GatedClient(std::string url, std::string token, std::string key, std::shared_ptr<FetchGate> gate)
      : Client(std::move(url), std::move(token), std::move(key)), gate_(std::move(gate)) {}

  Result<control::PeerConfig> FetchConfig(const Context& ctx, std::string_view roomID) override {
    std::unique_lock lk(gate_->mu);
    if (gate_->held != roomID) {
      lk.unlock();
      return Client::FetchConfig(ctx, roomID);
    }
    gate_->waiting = true;
    gate_->cv.notify_all();
    gate_->cv.wait(lk, [&] { return gate_->held != roomID; });
    gate_->waiting = false;
    lk.unlock();
    return Client::FetchConfig(Context::Background(), roomID);
  }

 private:
  std::shared_ptr<FetchGate> gate_;
};

// An answer is applied only to the connection and, for the mesh poll, to
// the network it was fetched for.
TEST_F(Lifecycle, AnAnswerForAnEndedConnectionOrALeftNetworkIsNotApplied) {
  auto gate = std::make_shared<FetchGate>();
  d_.newClient = [this, gate](const std::string&, const std::string& token, const std::string& key) {
    return std::make_shared<GatedClient>(control_.URL(), token, key, gate);
  };
  auto bo = addDevice("user-2");
  auto cy = addDevice("user-3");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  control_.AddNetwork("n2", {ControlPlane::kUserID, "user-3"});
  ASSERT_TRUE(run("connect").OK);
  auto userConfig = tableKeys();
  ASSERT_EQ(userConfig.size(), 2u);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);

  // The mesh poll's answer for n1 comes after n2 was entered.
  gate->hold("n1");
  ASSERT_TRUE(connectionLoopsIdle());
  clock_.Advance(kMeshPollInterval);
  ASSERT_TRUE(gate->waitForFetch());
  auto entered = std::async(std::launch::async, [&] { return run("enter_network", {{"network_id", "n2"}}); });
  bool enteredDuringThePoll = entered.wait_for(20s) == std::future_status::ready;
  gate->release();
  ASSERT_TRUE(enteredDuringThePoll) << "entering waited for the mesh poll's fetch";
  ASSERT_TRUE(entered.get().OK);
  ASSERT_TRUE(connectionLoopsIdle());
  EXPECT_EQ(tableKeys(), std::vector<std::string>{cy.key});
  EXPECT_EQ(tun_->V4Routes(), std::set<IpAddr>{*IpAddr::Parse(cy.ip4)});

  // Entering's answer comes after a disconnect and a new connect.
  gate->hold("n1");
  auto entering = std::async(std::launch::async, [&] { return run("enter_network", {{"network_id", "n1"}}).Error; });
  ASSERT_TRUE(gate->waitForFetch());
  EXPECT_TRUE(run("disconnect").OK);
  ASSERT_TRUE(run("connect").OK);
  gate->release();
  EXPECT_EQ(entering.get(), "VPN is not active");
  EXPECT_EQ(tableKeys(), userConfig);
  {
    std::lock_guard lk(d_.connMu);
    EXPECT_TRUE(d_.activeRoom.empty());
  }

  // Connect's answer comes after a disconnect, which waits for the connect
  // to undo what it made.
  EXPECT_TRUE(run("disconnect").OK);
  gate->hold("");
  auto connecting = std::async(std::launch::async, [&] { return run("connect").Error; });
  ASSERT_TRUE(gate->waitForFetch());
  auto disconnecting = std::async(std::launch::async, [&] { return run("disconnect").OK; });
  auto connectEnded = [&] {
    std::lock_guard lk(d_.connMu);
    return !d_.connectCxl;
  };
  for (int i = 0; i < 2000 && !connectEnded(); ++i) std::this_thread::sleep_for(10ms);
  gate->release();
  EXPECT_EQ(connecting.get(), "context canceled");
  EXPECT_TRUE(disconnecting.get());
  expectDown();
}

// A lab's speed-up (the hidden option lab-speedup) polls at its own period,
// and only there: the daemon's own stays 30 s.
TEST_F(Lifecycle, ALabsPacingPollsAtItsPeriod) {
  EXPECT_EQ(Pacing{}.meshPoll, kMeshPollInterval);
  d_.pacing = Pacing::SpedUp(1000);
  EXPECT_EQ(d_.pacing.meshPoll, 30ms);
  addDevice("user-2");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  size_t fetches = server_.RequestsTo("GET", "/api/peers/config").size();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(connectionLoopsIdle());
    clock_.Advance(30ms);
    ASSERT_TRUE(connectionLoopsIdle());
    EXPECT_EQ(server_.RequestsTo("GET", "/api/peers/config").size(), fetches + i);
  }
}

// A peer that leaves the configuration loses its ICE session; one that
// stays keeps it.
TEST_F(Lifecycle, DepartedPeersLoseTheirICESession) {
  d_.disableICE = false;
  auto bo = addDevice("user-2");
  auto cy = addDevice("user-3");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2", "user-3"});
  control_.AddNetwork("n2", {ControlPlane::kUserID, "user-2"});
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n2"}}).OK);
  EXPECT_EQ(log_.WaitFor("peer " + cy.key.substr(0, 12) + " left the configuration"),
            "peer " + cy.key.substr(0, 12) + " left the configuration; its ICE session is closed");
  for (const auto& line : log_.All())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("peer " + bo.key.substr(0, 12) + " left")));
  // With ICE on, entering opened the network's signalling channel.
  EXPECT_TRUE(control_.WaitForSignalEvent(
      [&](const ControlPlane::SignalEvent& e) { return e.event == "open" && e.network == "n2"; }, 20s));

  // Disconnect leaves no ICE task behind that could still use the control
  // client (the offer to the peer that stayed may be in flight).
  std::shared_ptr<ice::Manager> ice;
  {
    std::lock_guard lk(d_.connMu);
    ice = d_.iceMgr;
  }
  ASSERT_TRUE(ice);
  EXPECT_TRUE(run("disconnect").OK);
  EXPECT_TRUE(ice->WaitForTasks(0ms)) << "an ICE task outlived disconnect";
}

// The peers that leave at one poll are said in one line: named when one
// left, counted otherwise, never a line each.
TEST_F(Lifecycle, PeersLeavingAtAPollAreSaidInOneLine) {
  const std::string bo = wg::GenerateKeyPair()->PublicKeyBase64();
  control_.AddPeer("user-2", bo);
  for (int i = 0; i < 40; i++) control_.AddPeer("user-3", wg::GenerateKeyPair()->PublicKeyBase64());
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2", "user-3"});
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  ASSERT_EQ(tableKeys().size(), 41u);
  auto departures = [&] {
    std::vector<std::string> lines;
    for (const auto& line : log_.All()) {
      if (line.find("left the configuration") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  ASSERT_TRUE(departures().empty()) << fmt::format("{}", fmt::join(departures(), "\n"));

  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  ASSERT_TRUE(connectionLoopsIdle());
  clock_.Advance(kMeshPollInterval);
  ASSERT_TRUE(connectionLoopsIdle());
  EXPECT_EQ(tableKeys(), std::vector<std::string>{bo});
  EXPECT_EQ(departures(), std::vector<std::string>{"40 peers left the configuration; their ICE sessions are closed"});

  control_.AddNetwork("n1", {ControlPlane::kUserID});
  clock_.Advance(kMeshPollInterval);
  ASSERT_TRUE(connectionLoopsIdle());
  EXPECT_EQ(departures(), (std::vector<std::string>{
                              "40 peers left the configuration; their ICE sessions are closed",
                              "peer " + bo.substr(0, 12) + " left the configuration; its ICE session is closed"}));
}

// Leaving the network stops a running voice engine (and so does
// disconnect); entering another network does not.
TEST_F(Lifecycle, VoiceStopsWithLeavingAndDisconnect) {
  control_.AddNetwork("n1", {ControlPlane::kUserID});
  control_.AddNetwork("n2", {ControlPlane::kUserID});
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  auto startVoice = [&](const media::testing::LoopbackPair& pair) {
    media::Config cfg;
    cfg.SelfKey = d_.keyPair->Private;
    cfg.VPN4 = pair.A;
    cfg.NetworkID = "n1";
    cfg.Conn = pair.ConnA;
    cfg.CaptureSource = std::make_shared<media::FrameQueue>(8);
    auto engine = media::Start(cfg);
    ASSERT_TRUE(engine) << engine.error().Text();
    std::lock_guard lk(d_.connMu);
    d_.voice = *engine;
  };
  auto voiceRuns = [&] {
    std::lock_guard lk(d_.connMu);
    return d_.voice != nullptr;
  };
  // The engine closes its socket when it stops: the address binds again.
  auto socketFree = [](const media::testing::LoopbackPair& pair) { return media::BindVoiceUDP(pair.A).has_value(); };

  auto pair = media::testing::BindLoopbackPair();
  startVoice(pair);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n2"}}).OK);
  EXPECT_TRUE(voiceRuns());
  EXPECT_FALSE(socketFree(pair));
  ASSERT_TRUE(run("leave_network").OK);
  EXPECT_FALSE(voiceRuns());
  EXPECT_TRUE(socketFree(pair));

  auto again = media::testing::BindLoopbackPair();
  startVoice(again);
  EXPECT_TRUE(run("disconnect").OK);
  EXPECT_FALSE(voiceRuns());
  EXPECT_TRUE(socketFree(again));
}

// With ICE on, entering a network opens its signalling channel; entering
// again replaces it, and disconnect closes it.
TEST_F(Lifecycle, SignallingFollowsTheEnteredNetwork) {
  d_.disableICE = false;
  control_.AddNetwork("n1", {ControlPlane::kUserID});
  ASSERT_TRUE(run("connect").OK);
  auto count = [&](const std::string& event) {
    size_t n = 0;
    for (const auto& e : control_.SignalLog()) n += e.event == event && e.network == "n1";
    return n;
  };
  auto waitFor = [&](const std::string& event, size_t n) {
    for (int i = 0; i < 1000 && count(event) < n; ++i) std::this_thread::sleep_for(20ms);
    return count(event) >= n;
  };
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  EXPECT_TRUE(waitFor("open", 1));
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  EXPECT_TRUE(waitFor("open", 2));
  EXPECT_TRUE(waitFor("close", 1));
  EXPECT_TRUE(run("disconnect").OK);
  EXPECT_TRUE(waitFor("close", 2));
  EXPECT_EQ(count("open"), 2u);
}

TEST_F(Lifecycle, FakeIPHint) {
  // An IP literal is tested itself, without a lookup.
  EXPECT_EQ(controlFakeIPHint("https://198.19.0.7:8443/"),
            "control host \"198.19.0.7\" resolves to 198.19.0.7 inside the VPN pool 198.18.0.0/15 \u2014 a fake-ip "
            "DNS proxy (e.g. Clash) is intercepting it; add this domain to the proxy's fake-ip-filter or move its "
            "fake-ip-range outside the pool");
  EXPECT_EQ(controlFakeIPHint("https://198.20.0.7/"), "");
  EXPECT_EQ(controlFakeIPHint("https://127.0.0.1:1/"), "");
  EXPECT_EQ(controlFakeIPHint("::not a url"), "");
  EXPECT_EQ(controlFakeIPHint("https:///path"), "");
  // A mapped IPv6 address counts as its IPv4 address; the first one in the
  // pool is named.
  EXPECT_THAT(vpnPoolFakeIPMessage("c.test", {*IpAddr::Parse("10.0.0.1"), *IpAddr::Parse("::ffff:198.18.1.2"),
                                              *IpAddr::Parse("198.18.9.9")}),
              ::testing::StartsWith("control host \"c.test\" resolves to 198.18.1.2 inside"));
  EXPECT_EQ(vpnPoolFakeIPMessage("c.test", {}), "");

  // The hint with a refused first configuration: the warning after
  // registration, and the error carries it.
  d_.controlURL = "https://198.18.200.1:9/";
  d_.newClient = [this](const std::string&, const std::string& token, const std::string& key) {
    return std::make_shared<control::Client>(control_.URL(), token, key);
  };
  server_.Script("GET", "/api/peers/config", Reply{500, {}, R"({"error":"db down"})"});
  auto r = run("connect");
  std::string hint = controlFakeIPHint(d_.controlURL);
  EXPECT_THAT(r.Error, ::testing::StartsWith("fetch initial config: "));
  EXPECT_THAT(r.Error, ::testing::EndsWith(" (" + hint + ")"));
  EXPECT_EQ(log_.WaitFor("WARN: "), "WARN: " + hint);
  expectDown();
}

// The lookups behind the hint: the system resolver's answer (on a thread
// of our own, which ThreadSanitizer follows, unlike the resolver's own
// asynchronous form); a stalled lookup ends its callers' waits empty-handed
// and is shared by the callers that come while it runs; a name does not
// wait for another's stall.
TEST(HostLookups, AnsweredStalledAndShared) {
  auto localhost = HostLookups().Addresses("localhost", 30s);
  EXPECT_THAT(localhost, ::testing::Contains(IpAddr::V4(127, 0, 0, 1)));
  EXPECT_THAT(HostLookups().Addresses("no-such-host.invalid", 5s), ::testing::IsEmpty());

  // A resolver that answers each name once its gate opens; it is left
  // running by the test's callers, so it holds its state itself.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::map<std::string, int> asked;
  };
  auto gate = std::make_shared<Gate>();
  HostLookups lookups([gate](const std::string& host) {
    std::unique_lock lk(gate->mu);
    gate->asked[host]++;
    gate->cv.wait(lk, [&] { return gate->open || host == "quick.test"; });
    return std::vector<IpAddr>{IpAddr::V4(198, 19, 0, 7)};
  });
  auto asked = [&](const std::string& host) {
    std::lock_guard lk(gate->mu);
    return gate->asked[host];
  };
  for (int i = 0; i < 3; i++) EXPECT_THAT(lookups.Addresses("stalled.test", 20ms), ::testing::IsEmpty()) << i;
  EXPECT_EQ(asked("stalled.test"), 1);
  EXPECT_THAT(lookups.Addresses("quick.test", 30s), ::testing::ElementsAre(IpAddr::V4(198, 19, 0, 7)));
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  // The stalled lookup's answer, or a new lookup's once it has ended.
  EXPECT_THAT(lookups.Addresses("stalled.test", 30s), ::testing::ElementsAre(IpAddr::V4(198, 19, 0, 7)));
  EXPECT_LE(asked("stalled.test"), 2);
}

TEST(AssignedPrefixes, Parsing) {
  // A host whose LAN holds a network of the pool and a ULA site; the
  // tunnel's own route does not count.
  const routing::HostRoutes host{{{IpPrefix::Parse("198.18.7.0/24").value(), "eth0"},
                                  {IpPrefix::Parse("fd99:1::/48").value(), "eth0"},
                                  {IpPrefix::Parse("fd7a::/48").value(), "utun"}},
                                 "utun"};
  struct Case {
    std::string ip4, ip6, want;  // the prefixes, or the error
  } cases[] = {
      {"198.18.0.2", "fd7a::2", "198.18.0.2/32 fd7a::2/128"},
      {"198.18.0.2", "", "198.18.0.2/32"},
      {"", "fd7a::2", "fd7a::2/128"},
      {"", "", "control plane returned no VPN addresses"},
      {"198.18.0.256", "", "ip4 \"198.18.0.256\": "},
      {"198.18.0.2", "fd7a::zz", "ip6 \"fd7a::zz\": "},
      {"192.168.1.20", "fd7a::2", "ip4 \"192.168.1.20\": 192.168.1.20 outside the VPN pool 198.18.0.0/15"},
      {"fd7a::2", "", "ip4 \"fd7a::2\": fd7a::2 is not an IPv4 address"},
      {"198.18.0.2", "2001:db8::2", "ip6 \"2001:db8::2\": 2001:db8::2 is not a unique local IPv6 address (fc00::/7)"},
      {"198.18.7.5", "fd7a::2",
       "ip4 \"198.18.7.5\": 198.18.7.5 is routed through eth0 by the host's route 198.18.7.0/24"},
      {"198.18.0.2", "fd99:1:0:7::5",
       "ip6 \"fd99:1:0:7::5\": fd99:1:0:7::5 is routed through eth0 by the host's route fd99:1::/48"},
  };
  for (const auto& c : cases) {
    auto r = parseAssignedPrefixes(c.ip4, c.ip6, host);
    std::string got;
    if (r) {
      for (const auto& p : *r) got += (got.empty() ? "" : " ") + p.String();
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want));
    }
  }
}

}  // namespace
}  // namespace holvane::daemon
