// Direct paths, relay fallback and the retry schedule of a connected daemon
// in process: the stand-in control plane over HTTPS (which keeps the
// reports), the real relay manager's suppression set, a fake tunnel that
// can refuse a configuration, a recording stand-in for the ICE manager's
// sessions and the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "control/client.h"
#include "derp/nodekey.h"
#include "holvaned/constants.h"
#include "holvaned/path_views.h"
#include "holvaned/testing.h"
#include "ipc/command.h"
#include "tun/fake_interface.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::ControlPlane;

// The sessions that path management closes and starts, with the fake
// clock's time of each call.
class RecordingSessions : public ICESessions {
 public:
  struct Call {
    std::string op;  // "close" or "restart"
    std::string peer;
    TimePoint at;
  };
  explicit RecordingSessions(Clock& clock) : clock_(clock) {}
  void ClosePeer(const std::string& peerKey) override { add("close", peerKey); }
  bool RestartPeer(const Context&, const std::string& peerKey) override {
    add("restart", peerKey);
    return true;
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The times of the new attempts for `peer`.
  std::vector<TimePoint> Starts(const std::string& peer) {
    std::vector<TimePoint> out;
    for (const auto& c : Calls()) {
      if (c.op == "restart" && c.peer == peer) out.push_back(c.at);
    }
    return out;
  }

 private:
  void add(const char* op, const std::string& peer) {
    std::lock_guard lk(mu_);
    calls_.push_back({op, peer, clock_.Now()});
  }
  Clock& clock_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

struct Peer {
  std::string key;
  std::string nodeKey;  // empty: registered without one
};

// Reached through `hop`.
ControlPlane::PeerRoute behind(const Peer& hop) {
  ControlPlane::PeerRoute r;
  r.nextHopPublicKey = hop.key;
  return r;
}

class Readiness : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    env_.Set("HOLVANE_DAEMON_JWT", ControlPlane::kUserToken);
    d_.newTun = [this](const std::string& name, const std::vector<IpPrefix>&) {
      tun_ = std::make_shared<tun::FakeInterface>(name);
      return Result<std::unique_ptr<tun::Interface>>(tun::ShareFake(tun_));
    };
    d_.iceSessions = sessions_;
  }

  // A device of its own user, registered with a relay node key unless told
  // otherwise.
  Peer addPeer(const std::string& user, bool withNodeKey = true) {
    std::string token = "token-of-" + user;
    control_.AddUser(user, user, {token});
    auto keys = wg::GenerateKeyPair().value();
    Peer p{keys.PublicKeyBase64(), ""};
    if (withNodeKey) p.nodeKey = derp::NodeKeyText(derp::PublicOf(derp::GenerateNodeKey().value()));
    control::Client c(control_.URL(), token, p.key);
    auto r = c.Register(Context::Background(), {p.key, user, "linux", p.nodeKey, ""});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return p;
  }

  // Connected and in network "n1" with `users`.
  void enter(const std::vector<std::string>& users) {
    std::vector<std::string> members{ControlPlane::kUserID};
    members.insert(members.end(), users.begin(), users.end());
    control_.AddNetwork("n1", members);
    auto c = run("connect");
    ASSERT_TRUE(c.OK) << c.Error;
    auto e = run("enter_network", {{"network_id", "n1"}});
    ASSERT_TRUE(e.OK) << e.Error;
  }

  // In the network with relays: b over the relay, c through b.
  std::pair<Peer, Peer> enterWithNextHop() {
    control_.SetRelays({{"relay.test", 443, "lab"}});
    Peer b = addPeer("ub");
    Peer c = addPeer("uc");
    control_.SetPeerRoute(c.key, behind(b));
    enter({"ub", "uc"});
    return {b, c};
  }

  routing::PeerRoute route(const std::string& key) {
    std::lock_guard lk(d_.connMu);
    for (const auto& r : d_.table->All()) {
      if (r.KeyText() == key) return r;
    }
    ADD_FAILURE() << "no route for " << key;
    return {};
  }
  std::string path(const std::string& key) {
    auto r = route(key);
    return routePath(&r);
  }
  bool suppressed(const Peer& p) {
    std::lock_guard lk(d_.connMu);
    return d_.derpMgr->IsSuppressed(p.nodeKey);
  }
  std::optional<ICERetryState> retryEntry(const std::string& key) {
    std::lock_guard lk(d_.connMu);
    auto it = d_.iceRetry.find(*wg::ParseKey(key));
    if (it == d_.iceRetry.end()) return std::nullopt;
    return it->second;
  }
  // Reports made about `peer` in the entered network so far (made under
  // connMu when the step that reports returns; sent afterwards).
  uint64_t made(const std::string& peer) {
    std::lock_guard lk(d_.connMu);
    auto it = d_.connectivitySeq.find("n1\n" + peer);
    return it == d_.connectivitySeq.end() ? 0 : it->second;
  }
  // The reports about `peer` once `n` of them have arrived.
  std::vector<json> reportsAbout(const std::string& peer, size_t n) {
    std::vector<json> out;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      out.clear();
      for (const auto& r : control_.Reports()) {
        if (r["peer_public_key"] == peer) out.push_back(r);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(out.size(), n);
    // Each report is sent on a task of its own: they may arrive out of order.
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
    return out;
  }
  // The current connection's context, as its ICE manager's callbacks have it.
  Context conn() {
    std::lock_guard lk(d_.connMu);
    return d_.connCtx;
  }
  std::string appliedText() { return tun_->GetIPC().value_or("<error>"); }
  size_t lines(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : log_.All()) n += l.starts_with(prefix);
    return n;
  }

  // Moves the fake clock in `step`s until `until` after `from`, each once
  // every loop of the connection sleeps again.
  void advanceTo(TimePoint from, Duration until, Duration step = kICERetryTick) {
    while (clock_.Now() < from + until) {
      ASSERT_TRUE(connectionLoopsIdle());
      clock_.Advance(step);
    }
    ASSERT_TRUE(connectionLoopsIdle());
  }

  std::shared_ptr<tun::FakeInterface> tun_;
  std::shared_ptr<RecordingSessions> sessions_ = std::make_shared<RecordingSessions>(clock_);
};

constexpr const char* kFallbackLine = "peer ICE validation failed; fallback state applied: ";

TEST_F(Readiness, ForceDERPOncePerReasonWithItsBackoffAndReports) {
  control_.SetRelays({{"relay.test", 443, "lab"}});
  Peer b = addPeer("ub");
  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  ASSERT_EQ(path(b.key), "derp");
  uint64_t baseline = made(b.key);
  TimePoint t0 = clock_.Now();

  auto first = run("force_derp", {{"public_key", "  " + b.key + " "}});
  ASSERT_TRUE(first.OK) << first.Error;
  EXPECT_EQ(path(b.key), "degraded");
  EXPECT_EQ(route(b.key).LastError, "diagnostic-force-derp");
  EXPECT_FALSE(suppressed(b));
  EXPECT_EQ(made(b.key), baseline + 1);
  EXPECT_EQ(lines(kFallbackLine), 1u);
  EXPECT_THAT(log_.All(),
              ::testing::Contains(std::string(kFallbackLine) + b.key.substr(0, 12) + " reason=diagnostic-force-derp"));
  ASSERT_EQ(sessions_->Calls().size(), 1u);
  EXPECT_EQ(sessions_->Calls()[0].op, "close");
  EXPECT_EQ(sessions_->Calls()[0].peer, b.key);
  auto entry = retryEntry(b.key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->interval, 10s);
  EXPECT_EQ(entry->nextAttempt, t0 + 10s);
  size_t texts = tun_->Texts().size();

  // The same reason again: nothing changes, nothing is sent, and it succeeds.
  auto again = run("force_derp", {{"public_key", b.key}, {"reason", "diagnostic-force-derp"}});
  EXPECT_TRUE(again.OK) << again.Error;
  EXPECT_EQ(made(b.key), baseline + 1);
  EXPECT_EQ(lines(kFallbackLine), 1u);
  EXPECT_EQ(sessions_->Calls().size(), 1u);
  EXPECT_EQ(tun_->Texts().size(), texts);
  EXPECT_EQ(retryEntry(b.key)->interval, 10s);

  // A new reason: applied again, the back-off doubles, a new report.
  auto other = run("force_derp", {{"public_key", b.key}, {"reason", "manual"}});
  EXPECT_TRUE(other.OK) << other.Error;
  EXPECT_EQ(route(b.key).LastError, "manual");
  EXPECT_EQ(made(b.key), baseline + 2);
  EXPECT_EQ(retryEntry(b.key)->interval, 20s);
  EXPECT_EQ(retryEntry(b.key)->nextAttempt, t0 + 20s);

  auto sent = reportsAbout(b.key, baseline + 2);
  ASSERT_GE(sent.size(), baseline + 2);
  const json& forced = sent[baseline];
  EXPECT_EQ(forced["reason"], "derp-fallback:diagnostic-force-derp");
  EXPECT_EQ(forced["source"], "reachability");
  EXPECT_EQ(forced["transport"], "derp");
  EXPECT_EQ(forced["wg_reachable"], true);
  EXPECT_EQ(forced["ice_direct"], false);
  EXPECT_EQ(sent[baseline + 1]["reason"], "derp-fallback:manual");
}

TEST_F(Readiness, ForceDERPRefusals) {
  control_.SetRelays({{"relay.test", 443, "lab"}});
  Peer b = addPeer("ub");
  Peer stranger{wg::GenerateKeyPair()->PublicKeyBase64(), ""};

  auto down = run("force_derp", {{"public_key", b.key}});
  EXPECT_FALSE(down.OK);
  EXPECT_EQ(down.Error, "VPN is not active");

  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  std::vector<routing::PeerRoute> before;
  {
    std::lock_guard lk(d_.connMu);
    before = d_.table->All();
  }
  size_t texts = tun_->Texts().size();
  struct Case {
    std::string key, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "public_key required"},
           {" \t ", "public_key required"},
           {"not base64!", "invalid public_key"},
           {"AAAA", "invalid public_key"},
           {stranger.key, "peer not found"},
       }) {
    auto r = run("force_derp", {{"public_key", c.key}, {"reason", "x"}});
    EXPECT_FALSE(r.OK) << c.key;
    EXPECT_EQ(r.Error, c.want) << c.key;
  }
  std::lock_guard lk(d_.connMu);
  EXPECT_EQ(d_.table->All(), before);
  EXPECT_EQ(tun_->Texts().size(), texts);
  EXPECT_TRUE(sessions_->Calls().empty());
}

TEST_F(Readiness, ReadyAndFallbackMoveThePathAndReportOnce) {
  // Without relays configured, "uc" has a node key but no relay pair.
  Peer b = addPeer("ub");
  Peer c = addPeer("uc");
  ControlPlane::PeerRoute relayed;
  relayed.derpURL = "https://relay.test/derp";
  control_.SetPeerRoute(b.key, relayed);
  control_.SetPeerRoute(c.key, behind(b));
  ASSERT_NO_FATAL_FAILURE(enter({"ub", "uc"}));
  ASSERT_EQ(path(b.key), "derp");
  ASSERT_EQ(path(c.key), "next-hop");
  uint64_t cMade = made(c.key);

  // Ready for a peer behind a next hop: direct, its ICE endpoint, its relay
  // traffic dropped, one report.
  d_.markPeerICEReady(conn(), c.key);
  EXPECT_EQ(path(c.key), "direct");
  EXPECT_FALSE(route(c.key).NextHop);
  EXPECT_THAT(appliedText(), HasSubstr("endpoint=ice://"));
  // c's section alone: b, whose endpoint its device may have roamed, is
  // left as it is.
  const auto hexOf = [](const std::string& key) { return HexEncode(wg::ParseKey(key).value()); };
  EXPECT_THAT(appliedText(), HasSubstr("public_key=" + hexOf(c.key)));
  EXPECT_THAT(appliedText(), ::testing::Not(HasSubstr(hexOf(b.key))));
  EXPECT_TRUE(suppressed(c));
  EXPECT_EQ(made(c.key), cMade + 1);
  EXPECT_EQ(log_.WaitFor("peer upgraded to ICE direct: "), "peer upgraded to ICE direct: " + c.key.substr(0, 12));
  auto upgraded = reportsAbout(c.key, cMade + 1).back();
  EXPECT_EQ(upgraded["source"], "ice");
  EXPECT_EQ(upgraded["transport"], "ice");
  EXPECT_EQ(upgraded["ice_direct"], true);
  EXPECT_EQ(upgraded["wg_reachable"], true);

  // Ready again: nothing.
  size_t texts = tun_->Texts().size();
  d_.markPeerICEReady(conn(), c.key);
  EXPECT_EQ(made(c.key), cMade + 1);
  EXPECT_EQ(tun_->Texts().size(), texts);
  EXPECT_EQ(lines("peer upgraded to ICE direct: "), 1u);

  // Its direct path lost, with no relay pair: waiting, pending, reported
  // not reachable for the reason itself.
  d_.handleICEDegrade(conn(), c.key, "direct-health-lost");
  EXPECT_EQ(path(c.key), "waiting");
  EXPECT_TRUE(route(c.key).ICEPending);
  EXPECT_FALSE(suppressed(c));
  auto lost = reportsAbout(c.key, cMade + 2).back();
  EXPECT_EQ(lost["reason"], "direct-health-lost");
  EXPECT_EQ(lost["wg_reachable"], false);
  EXPECT_FALSE(lost.contains("transport"));

  // With a relay pair: its relay traffic is dropped before the device
  // takes the ICE endpoint (a relayed datagram read after the switch would
  // roam it back to the relay); then degraded, reported reachable over
  // the relay.
  uint64_t bMade = made(b.key);
  std::optional<bool> suppressedAtSwitch;
  tun_->OnConfigure([&](std::string_view text) {
    // Under connMu, taken by the switch.
    if (text.find("endpoint=ice://") != std::string_view::npos)
      suppressedAtSwitch = d_.derpMgr->IsSuppressed(b.nodeKey);
  });
  d_.markPeerICEReady(conn(), b.key);
  tun_->OnConfigure(nullptr);
  ASSERT_EQ(path(b.key), "direct");
  EXPECT_EQ(suppressedAtSwitch, true);
  EXPECT_TRUE(suppressed(b));
  d_.handleICEDegrade(conn(), b.key, "direct-health-lost");
  EXPECT_EQ(path(b.key), "degraded");
  EXPECT_FALSE(route(b.key).ICEPending);
  EXPECT_FALSE(suppressed(b));
  EXPECT_THAT(appliedText(), HasSubstr("endpoint=derp://"));
  auto degraded = reportsAbout(b.key, bMade + 2).back();
  EXPECT_EQ(degraded["reason"], "derp-fallback:direct-health-lost");
  EXPECT_EQ(degraded["transport"], "derp");
  EXPECT_EQ(degraded["wg_reachable"], true);

  // Keys that are not peer keys are logged and do nothing.
  d_.markPeerICEReady(conn(), "short");
  d_.handleICEDegrade(conn(), "??", "x");
  EXPECT_THAT(log_.All(), ::testing::Contains("ice ready invalid peer key \"short\""));
  EXPECT_THAT(log_.All(), ::testing::Contains("ice degrade invalid peer key \"??\""));
}

// A callback of a connection that has ended, delivered after the next
// connect (it passed its manager before disconnect, and waited for connMu
// behind the new connect): the new connection's table, relay suppression,
// tunnel, sessions and reports are left as they are.
TEST_F(Readiness, ACallbackOfAnEndedConnectionLeavesTheNextOneAlone) {
  control_.SetRelays({{"relay.test", 443, "lab"}});
  Peer b = addPeer("ub");
  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  Context ended = conn();
  ASSERT_TRUE(run("disconnect").OK);
  ASSERT_TRUE(run("connect").OK);
  ASSERT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
  ASSERT_EQ(path(b.key), "derp");
  uint64_t reported = made(b.key);
  size_t texts = tun_->Texts().size();

  d_.markPeerICEReady(ended, b.key);
  EXPECT_EQ(path(b.key), "derp");
  EXPECT_FALSE(suppressed(b)) << "the relay must keep carrying a peer that has no direct session";

  // Ready on the new connection, then the old one's loss: still direct.
  d_.markPeerICEReady(conn(), b.key);
  ASSERT_EQ(path(b.key), "direct");
  texts = tun_->Texts().size();
  reported = made(b.key);
  d_.handleICEDegrade(ended, b.key, "direct-health-lost");
  EXPECT_EQ(path(b.key), "direct");
  EXPECT_TRUE(suppressed(b));
  EXPECT_EQ(tun_->Texts().size(), texts);
  EXPECT_EQ(made(b.key), reported);
  EXPECT_TRUE(sessions_->Calls().empty());
  EXPECT_FALSE(retryEntry(b.key));
}

// The device refusing the configuration of a path change, to the direct
// path and back to the relay: the table keeps its new state, the line says
// so, nothing is reported, closed or scheduled, and the device keeps the
// endpoint it had until the next poll applies the table. A refused switch
// to the direct path lifts the relay's suppression again, so the relay
// keeps carrying the peer.
TEST_F(Readiness, ARefusedPathChangeIsAppliedAtTheNextPoll) {
  control_.SetRelays({{"relay.test", 443, "lab"}});
  Peer b = addPeer("ub");
  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string line;
    std::string pathNow;
    std::string endpointKept, endpointAtPoll;
    bool suppressedAtPoll;
  };
  // In order: the first leaves the peer direct for the second.
  const Case cases[] = {
      {"to the direct path", [&] { d_.markPeerICEReady(conn(), b.key); }, "ice apply direct endpoint for ", "direct",
       "endpoint=derp://", "endpoint=ice://", true},
      {"back to the relay", [&] { d_.handleICEDegrade(conn(), b.key, "direct-health-lost"); },
       "ice fallback apply for ", "degraded", "endpoint=ice://", "endpoint=derp://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t reported = made(b.key);
    size_t sessionCalls = sessions_->Calls().size();
    size_t fallbackLines = lines(kFallbackLine);
    TimePoint t0 = clock_.Now();

    tun_->FailConfigure(Error("device busy"));
    c.change();
    EXPECT_EQ(path(b.key), c.pathNow);
    EXPECT_FALSE(suppressed(b));
    EXPECT_THAT(appliedText(), HasSubstr(c.endpointKept));
    EXPECT_THAT(log_.All(), ::testing::Contains(c.line + b.key.substr(0, 12) + ": device busy"));
    EXPECT_EQ(made(b.key), reported);
    EXPECT_EQ(sessions_->Calls().size(), sessionCalls);
    EXPECT_FALSE(retryEntry(b.key));
    EXPECT_EQ(lines("peer upgraded to ICE direct: "), 0u);
    EXPECT_EQ(lines(kFallbackLine), fallbackLines);

    tun_->FailConfigure(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(advanceTo(t0, kMeshPollInterval));
    EXPECT_THAT(appliedText(), HasSubstr(c.endpointAtPoll));
    EXPECT_EQ(suppressed(b), c.suppressedAtPoll);
  }
}

TEST_F(Readiness, APendingPeerThatGainsARelayPairGetsTheRelayBack) {
  Peer b = addPeer("ub");
  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  TimePoint t0 = clock_.Now();
  ASSERT_TRUE(run("force_derp", {{"public_key", b.key}}).OK);
  ASSERT_EQ(path(b.key), "waiting");
  ASSERT_NO_FATAL_FAILURE(advanceTo(t0, kMeshPollInterval));
  EXPECT_TRUE(route(b.key).ICEPending);
  EXPECT_TRUE(suppressed(b));

  control_.SetRelays({{"relay.test", 443, "lab"}});
  ASSERT_NO_FATAL_FAILURE(advanceTo(t0, 2 * kMeshPollInterval));
  EXPECT_FALSE(route(b.key).ICEPending);
  EXPECT_EQ(path(b.key), "degraded");
  EXPECT_FALSE(suppressed(b));
  EXPECT_THAT(appliedText(), HasSubstr("endpoint=derp://"));
}

// The attempts' times after a fallback at t0, measured from t0.
std::vector<Duration> since(TimePoint t0, const std::vector<TimePoint>& times) {
  std::vector<Duration> out;
  for (auto t : times) out.push_back(std::chrono::duration_cast<Duration>(t - t0));
  return out;
}

TEST_F(Readiness, RetriesBackOffFromTenSecondsToTenMinutes) {
  control_.SetRelays({{"relay.test", 443, "lab"}});
  Peer b = addPeer("ub");
  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  TimePoint t0 = clock_.Now();
  ASSERT_TRUE(run("force_derp", {{"public_key", b.key}}).OK);
  ASSERT_NO_FATAL_FAILURE(advanceTo(t0, 1900s));

  // 10 s, then 20, 40, 80, 160, 320 and 600 s apart.
  std::vector<Duration> want{10s, 30s, 70s, 150s, 310s, 630s, 1230s, 1830s};
  EXPECT_EQ(since(t0, sessions_->Starts(b.key)), want);
  // The fallback's close, then one new attempt each time.
  EXPECT_EQ(sessions_->Calls().size(), want.size() + 1);
  EXPECT_EQ(lines("ice retry attempt for degraded peer " + b.key.substr(0, 12)), want.size());

  // Ready ends the schedule.
  d_.markPeerICEReady(conn(), b.key);
  EXPECT_FALSE(retryEntry(b.key));
}

TEST_F(Readiness, AFlappingPeerWaitsTwoMinutes) {
  control_.SetRelays({{"relay.test", 443, "lab"}});
  Peer b = addPeer("ub");
  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  TimePoint t0 = clock_.Now();
  {
    std::lock_guard lk(d_.connMu);
    PeerPathState& s = (*d_.pathState)[*wg::ParseKey(b.key)];
    s.lastPath = "derp";
    s.window = {t0, t0, t0, t0};
    s.flapping = true;
  }
  ASSERT_TRUE(run("force_derp", {{"public_key", b.key}}).OK);
  ASSERT_NO_FATAL_FAILURE(advanceTo(t0, 125s));
  EXPECT_EQ(since(t0, sessions_->Starts(b.key)), std::vector<Duration>{120s});
}

TEST_F(Readiness, NextHopPeersAreTriedAtOnceAndANewPeerMakesEveryEntryDue) {
  auto [b, c] = enterWithNextHop();
  ASSERT_FALSE(HasFatalFailure());
  TimePoint t0 = clock_.Now();
  // Four reasons in a row: b's next attempt is 80 s away.
  for (const char* reason : {"r1", "r2", "r3", "r4"}) {
    ASSERT_TRUE(run("force_derp", {{"public_key", b.key}, {"reason", reason}}).OK);
  }
  ASSERT_EQ(retryEntry(b.key)->nextAttempt, t0 + 80s);

  ASSERT_NO_FATAL_FAILURE(advanceTo(t0, 25s));
  EXPECT_TRUE(sessions_->Starts(b.key).empty());
  // The next-hop peer's first attempt came at the first tick; the next
  // one 20 s later.
  EXPECT_EQ(since(t0, sessions_->Starts(c.key)), (std::vector<Duration>{5s, 25s}));

  // A new member: the mesh poll at 30 s makes both due at the next tick.
  addPeer("ud");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "ub", "uc", "ud"});
  ASSERT_NO_FATAL_FAILURE(advanceTo(t0, 40s));
  auto bStarts = since(t0, sessions_->Starts(b.key));
  ASSERT_EQ(bStarts.size(), 1u);
  EXPECT_LE(bStarts[0], 35s);
  auto cStarts = since(t0, sessions_->Starts(c.key));
  ASSERT_EQ(cStarts.size(), 3u);
  EXPECT_LE(cStarts[2], 35s);
}

TEST_F(Readiness, DisabledICEMakesNoAttempt) {
  d_.disableICE = true;
  auto [b, c] = enterWithNextHop();
  ASSERT_FALSE(HasFatalFailure());
  TimePoint t0 = clock_.Now();
  ASSERT_TRUE(run("force_derp", {{"public_key", b.key}}).OK);
  ASSERT_NO_FATAL_FAILURE(advanceTo(t0, 60s));
  for (const auto& call : sessions_->Calls()) EXPECT_NE(call.op, "restart");
  EXPECT_EQ(lines("ice retry attempt"), 0u);
}

// Retry entries outlast the connection: after a reconnect a peer that
// falls back again takes its back-off on from where it was.
TEST_F(Readiness, TheScheduleOutlastsAReconnect) {
  control_.SetRelays({{"relay.test", 443, "lab"}});
  Peer b = addPeer("ub");
  ASSERT_NO_FATAL_FAILURE(enter({"ub"}));
  ASSERT_TRUE(run("force_derp", {{"public_key", b.key}, {"reason", "r1"}}).OK);
  ASSERT_TRUE(run("force_derp", {{"public_key", b.key}, {"reason", "r2"}}).OK);
  ASSERT_TRUE(run("disconnect").OK);
  auto c = run("connect");
  ASSERT_TRUE(c.OK) << c.Error;
  auto e = run("enter_network", {{"network_id", "n1"}});
  ASSERT_TRUE(e.OK) << e.Error;
  auto kept = retryEntry(b.key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->interval, 20s);

  TimePoint now = clock_.Now();
  ASSERT_TRUE(run("force_derp", {{"public_key", b.key}, {"reason", "r3"}}).OK);
  EXPECT_EQ(retryEntry(b.key)->interval, 40s);
  EXPECT_EQ(retryEntry(b.key)->nextAttempt, now + 40s);
}

}  // namespace
}  // namespace holvane::daemon
