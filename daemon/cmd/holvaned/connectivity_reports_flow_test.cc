// A connected daemon in process reporting to the stand-in control plane
// over HTTPS: the baseline reports of entering a network and of each mesh
// poll with their series and numbers, the reachability watch on a fake
// tunnel whose device state the test writes, all on the fake clock, and a
// control plane that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "control/client.h"
#include "derp/nodekey.h"
#include "holvaned/connection_testing.h"
#include "holvaned/connectivity_reports.h"
#include "holvaned/constants.h"
#include "ipc/command.h"
#include "testsupport/proc_figures.h"
#include "tun/fake_interface.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::ControlPlane;
using testsupport::Reply;

constexpr const char* kReportPath = "/api/peers/connectivity";
constexpr const char* kUnreachableLine = "peer unreachable on all transports; reporting wg_reachable=false: ";
constexpr const char* kRecoveryLine = "peer reachable again via DERP baseline: ";

class Reports : public testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    control_.SetRelays({{"relay.test", 443, "lab"}});
  }

  void connect() {
    auto r = run("connect");
    ASSERT_TRUE(r.OK) << r.Error;
  }
  void enter(const std::string& network) {
    auto r = run("enter_network", {{"network_id", network}});
    ASSERT_TRUE(r.OK) << r.Error;
  }

  // A device of its own user, registered with a relay node key: a peer
  // that the configuration reaches over the relay. Returns its key text.
  std::string addRelayedPeer(const std::string& user) {
    auto device = addDevice(user, derp::NodeKeyText(derp::PublicOf(derp::GenerateNodeKey().value())));
    hexOf_[device.key] = HexEncode(wg::ParseKey(device.key).value());
    return device.key;
  }

  // Connected and in "n1" with one relayed peer beside this user; the
  // peer's key text.
  std::string enterWithOnePeer() {
    std::string b = addRelayedPeer("ub");
    control_.AddNetwork("n1", {ControlPlane::kUserID, "ub"});
    EXPECT_TRUE(run("connect").OK);
    EXPECT_TRUE(run("enter_network", {{"network_id", "n1"}}).OK);
    return b;
  }

  // The device state that the fake tunnel answers: each peer with its
  // handshake time (Unix seconds, 0 for none) and received bytes.
  void deviceState(const std::map<std::string, std::pair<int64_t, uint64_t>>& peers) {
    std::string text = "private_key=" + std::string(64, '0') + "\n";
    for (const auto& [key, v] : peers) {
      text += "public_key=" + hexOf_.at(key) + "\nlast_handshake_time_sec=" + std::to_string(v.first) +
              "\nrx_bytes=" + std::to_string(v.second) + "\n";
    }
    tun_->SetState(text);
  }
  int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  }

  // The report bodies as sent, in order of arrival.
  std::vector<std::string> rawReports() {
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo("POST", kReportPath)) out.push_back(r.body);
    return out;
  }
  std::vector<json> reports() {
    std::vector<json> out;
    for (const auto& b : rawReports()) out.push_back(json::parse(b));
    return out;
  }
  // Waits until `n` reports have arrived (never fewer than asked, in a
  // bounded time); the reports then.
  std::vector<json> waitReports(size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (rawReports().size() >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    auto got = reports();
    EXPECT_GE(got.size(), n);
    return got;
  }
  static std::vector<json> about(const std::vector<json>& all, const std::string& peer) {
    std::vector<json> out;
    for (const auto& r : all) {
      if (r["peer_public_key"] == peer) out.push_back(r);
    }
    return out;
  }

  // Moves the fake clock in steps of the watch's tick, each once every
  // loop of the connection sleeps again, so that each step's passes and
  // polls are done when this returns.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(connectionLoopsIdle());
      clock_.Advance(kReachMonitorTick);
    }
    ASSERT_TRUE(connectionLoopsIdle());
  }
  // The same with every peer in `alive` showing a handshake at each step.
  void alivePasses(int n, const std::vector<std::string>& alive) {
    for (int i = 0; i < n; ++i) {
      std::map<std::string, std::pair<int64_t, uint64_t>> state;
      for (const auto& k : alive) state[k] = {unixNow(), 0};
      deviceState(state);
      ASSERT_NO_FATAL_FAILURE(passes(1));
    }
  }
  // The reports made so far for `peer` in the entered network: its
  // sequence number, taken when each was made.
  size_t made(const std::string& peer) {
    std::lock_guard lk(d_.connMu);
    auto it = d_.connectivitySeq.find(d_.activeRoom + "\n" + peer);
    return it == d_.connectivitySeq.end() ? 0 : it->second;
  }

  std::map<std::string, std::string> hexOf_;
};

TEST_F(Reports, BaselinesAfterEnteringCountPerPeerWithinOneEpoch) {
  std::string b = addRelayedPeer("ub"), c = addRelayedPeer("uc");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "ub", "uc"});
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(enter("n1"));

  auto first = waitReports(2);
  ASSERT_EQ(first.size(), 2u);
  std::string epoch = first[0]["reporter_epoch"];
  EXPECT_EQ(epoch.size(), 22u);
  EXPECT_EQ(epoch.find('='), std::string::npos);
  for (const auto& r : first) {
    EXPECT_EQ(r["network_id"], "n1");
    EXPECT_EQ(r["seq"], 1);
    EXPECT_EQ(r["reporter_epoch"], epoch);
    EXPECT_EQ(r["reason"], "derp-baseline");
    EXPECT_EQ(r["source"], "derp_baseline");
    EXPECT_EQ(r["transport"], "derp");
    EXPECT_EQ(r["wg_reachable"], true);
    EXPECT_EQ(r["observed_at"], unixNow());
  }

  // Two mesh polls, the peers alive all along.
  ASSERT_NO_FATAL_FAILURE(alivePasses(6, {b, c}));
  auto all = waitReports(6);
  ASSERT_EQ(all.size(), 6u);
  for (const auto& peer : {b, c}) {
    auto mine = about(all, peer);
    ASSERT_EQ(mine.size(), 3u) << peer;
    // Each on a task of its own, so they may arrive out of order.
    std::sort(mine.begin(), mine.end(), [](const json& x, const json& y) { return x["seq"] < y["seq"]; });
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(mine[i]["seq"], i + 1) << peer;
      EXPECT_EQ(mine[i]["reporter_epoch"], epoch) << peer;
    }
  }

  // Leaving and entering starts a new series.
  ASSERT_TRUE(run("leave_network").OK);
  ASSERT_NO_FATAL_FAILURE(enter("n1"));
  auto again = waitReports(8);
  ASSERT_EQ(again.size(), 8u);
  for (size_t i = 6; i < 8; ++i) {
    EXPECT_EQ(again[i]["seq"], 1);
    EXPECT_NE(again[i]["reporter_epoch"], epoch);
    EXPECT_EQ(again[i]["reporter_epoch"].get<std::string>().size(), 22u);
    EXPECT_EQ(again[i]["reporter_epoch"].get<std::string>().find('='), std::string::npos);
  }
}

// Entering resets the series, so two networks meet in one only when the
// entered network changes under it: each network and peer still counts on
// its own.
TEST_F(Reports, SequencesAreKeptPerNetworkAndPeer) {
  std::string b = addRelayedPeer("ub"), c = addRelayedPeer("uc");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "ub", "uc"});
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(enter("n1"));
  ASSERT_EQ(waitReports(2).size(), 2u);  // seq 1 for b and c in n1

  struct Case {
    const char* network;
    std::string peer;
    uint64_t seq;
  };
  const Case cases[] = {
      {"n1", b, 2}, {"n2", b, 1}, {"n2", b, 2}, {"n1", c, 2}, {"n2", c, 1}, {"n1", b, 3},
  };
  std::lock_guard lk(d_.connMu);
  const std::string epoch = d_.connectivityEpoch;
  for (const auto& want : cases) {
    d_.activeRoom = want.network;
    auto p = d_.nextConnectivityReportLocked(want.peer, false, true, kReasonDERPBaseline, kSourceDERPBaseline);
    ASSERT_TRUE(p) << want.network;
    EXPECT_EQ(p->report.NetworkID, want.network);
    EXPECT_EQ(p->report.PeerPublicKey, want.peer);
    EXPECT_EQ(p->report.Seq, want.seq) << want.network << " " << want.peer;
    EXPECT_EQ(p->report.ReporterEpoch, epoch);
  }
  d_.activeRoom = "n1";
}

TEST_F(Reports, TheBodyAsSent) {
  std::string b = enterWithOnePeer();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(waitReports(1).size(), 1u);
  std::string epoch;
  {
    std::lock_guard lk(d_.connMu);
    epoch = d_.connectivityEpoch;
  }
  EXPECT_EQ(rawReports()[0], R"({"network_id":"n1","peer_public_key":")" + b +
                                 R"(","direct":false,"ice_direct":false,"wg_reachable":true,"transport":"derp",)"
                                 R"("reason":"derp-baseline","source":"derp_baseline","reporter_epoch":")" +
                                 epoch + R"(","seq":1,"observed_at":)" + std::to_string(unixNow()) + "}");
}

TEST_F(Reports, ASilentPeerIsReportedUnreachableOnceAndRecoversOnce) {
  std::string b = enterWithOnePeer();
  ASSERT_FALSE(HasFailure());
  deviceState({{b, {0, 0}}});

  // Watched from the first pass at 10 s; quiet for more than 70 s at the
  // pass at 90 s, not before.
  ASSERT_NO_FATAL_FAILURE(passes(8));
  EXPECT_EQ(log_.WaitFor(kUnreachableLine, 0ms), "");
  ASSERT_NO_FATAL_FAILURE(passes(1));
  EXPECT_EQ(log_.WaitFor(kUnreachableLine, 0ms), kUnreachableLine + b.substr(0, 12));
  size_t atLoss = made(b);
  auto mine = about(waitReports(atLoss), b);
  ASSERT_EQ(mine.size(), atLoss);
  std::sort(mine.begin(), mine.end(), [](const json& x, const json& y) { return x["seq"] < y["seq"]; });
  const json& lost = mine.back();
  EXPECT_EQ(lost["reason"], "unreachable");
  EXPECT_EQ(lost["source"], "reachability");
  EXPECT_EQ(lost["wg_reachable"], false);
  EXPECT_FALSE(lost.contains("transport"));
  // Before it: the baseline of entering and those of the polls at 30 and
  // 60 s (the poll at 90 s may come before or after the pass).
  EXPECT_GE(atLoss, 4u);
  EXPECT_LE(atLoss, 5u);

  // Quiet on, through two more mesh polls: no report at all.
  ASSERT_NO_FATAL_FAILURE(passes(6));
  EXPECT_EQ(made(b), atLoss);

  deviceState({{b, {unixNow(), 148}}});
  ASSERT_NO_FATAL_FAILURE(passes(1));
  EXPECT_EQ(log_.WaitFor(kRecoveryLine, 0ms), kRecoveryLine + b.substr(0, 12));
  ASSERT_GE(made(b), atLoss + 1);
  mine = about(waitReports(made(b)), b);
  std::sort(mine.begin(), mine.end(), [](const json& x, const json& y) { return x["seq"] < y["seq"]; });
  const json& back = mine[atLoss];
  EXPECT_EQ(back["reason"], "derp-recovery");
  EXPECT_EQ(back["source"], "reachability");
  EXPECT_EQ(back["transport"], "derp");
  EXPECT_EQ(back["wg_reachable"], true);
  EXPECT_EQ(back["seq"], atLoss + 1);
}

TEST_F(Reports, OutsideANetworkNothingIsSentOrLogged) {
  std::string b = enterWithOnePeer();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(waitReports(1).size(), 1u);
  ASSERT_TRUE(run("leave_network").OK);
  // The user config holds the peer too, since the two share a network.
  {
    std::lock_guard lk(d_.connMu);
    ASSERT_TRUE(d_.table);
    ASSERT_EQ(d_.table->All().size(), 1u);
  }
  deviceState({{b, {0, 0}}});
  ASSERT_NO_FATAL_FAILURE(passes(12));
  EXPECT_EQ(made(b), 0u);
  EXPECT_EQ(reports().size(), 1u);
  for (const auto& l : log_.All()) {
    EXPECT_THAT(l, ::testing::Not(HasSubstr("unreachable")));
    EXPECT_THAT(l, ::testing::Not(HasSubstr("reachability")));
  }
  // The watch went on: the peer is flagged, so entering sends no baseline.
  ASSERT_NO_FATAL_FAILURE(enter("n1"));
  EXPECT_EQ(made(b), 0u);
}

TEST_F(Reports, AReconnectLongAfterFlagsAtItsFirstPass) {
  std::string b = enterWithOnePeer();
  ASSERT_FALSE(HasFailure());
  // Arrived, so that the disconnect does not cut it short.
  ASSERT_EQ(waitReports(1).size(), 1u);
  deviceState({{b, {0, 0}}});
  ASSERT_NO_FATAL_FAILURE(passes(1));  // the peer is watched from here
  ASSERT_TRUE(run("disconnect").OK);
  clock_.Advance(80s);

  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(enter("n1"));
  deviceState({{b, {0, 0}}});
  // The baseline of entering: the record is not flagged yet.
  ASSERT_EQ(about(waitReports(2), b).size(), 2u);
  ASSERT_NO_FATAL_FAILURE(passes(1));
  EXPECT_EQ(log_.WaitFor(kUnreachableLine), kUnreachableLine + b.substr(0, 12));
  auto mine = about(waitReports(3), b);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[2]["reason"], "unreachable");
  EXPECT_EQ(mine[2]["seq"], 2);
}

// The control client of a connection whose reports are only counted: the
// report tasks are what is watched, not the control plane's answers.
class CountingClient : public control::Client {
 public:
  using control::Client::Client;
  Result<void> ReportConnectivity(const Context&, const control::ConnectivityReport&) override {
    std::lock_guard lk(mu_);
    reports_++;
    cv_.notify_all();
    return Ok();
  }
  bool WaitForReports(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return reports_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t reports_ = 0;
};

// A connection that lives for days sends a report per peer every poll:
// each report's task is gone once it is sent, not kept until disconnect.
TEST_F(Reports, AThousandReportsLeaveThreadsAndMappingsWhereTheyWere) {
  std::shared_ptr<CountingClient> client;
  d_.newClient = [&](const std::string& url, const std::string& token, const std::string& key) {
    client = std::make_shared<CountingClient>(url, token, key);
    return client;
  };
  std::string b = enterWithOnePeer();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(client->WaitForReports(1));
  // A few at a time, as the polls and the path changes make them.
  auto send = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      d_.reportConnectivityAsync(b, false, true, kReasonDERPBaseline, kSourceDERPBaseline);
      if (i % 8 == 7) ASSERT_TRUE(client->WaitForReports(i + 2));
    }
    ASSERT_TRUE(client->WaitForReports(to + 1));
  };
  // The first ones map what every later one shares (the allocator's
  // arenas, the sanitizer's thread records).
  ASSERT_NO_FATAL_FAILURE(send(0, 50));
  const auto before = testsupport::ReadProcFigures();
  ASSERT_NO_FATAL_FAILURE(send(50, 1050));
  EXPECT_EQ(made(b), 1051u);
  // A task's thread leaves the process a moment after its report is made.
  auto after = testsupport::ReadProcFigures();
  for (auto end = std::chrono::steady_clock::now() + 20s;
       after.threads > before.threads && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
    after = testsupport::ReadProcFigures();
  }
  EXPECT_LE(after.threads, before.threads);
  // A kept thread keeps its 8 MiB stack mapped: a thousand would add
  // gigabytes.
  EXPECT_LT(after.vmSizeMiB - before.vmSizeMiB, 64) << "VmSize before " << before.vmSizeMiB << " MiB";
}

// A report the control plane refuses is logged with its peer, number and
// flags, and never sent again: the next report carries the next number.
TEST_F(Reports, ARefusedReportIsLoggedAndNotSentAgain) {
  struct Refusal {
    int status;
    std::string body;
  };
  const Refusal refusals[] = {{403, R"({"error":"not a member"})"}, {500, R"({"error":"db down"})"}};
  server_.Script("POST", kReportPath, Reply{refusals[0].status, {}, refusals[0].body});
  std::string b = enterWithOnePeer();
  ASSERT_FALSE(HasFailure());
  for (size_t i = 0; i < std::size(refusals); ++i) {
    const Refusal& r = refusals[i];
    SCOPED_TRACE(r.status);
    if (i > 0) {
      // The next mesh poll's baseline.
      server_.Script("POST", kReportPath, Reply{r.status, {}, r.body});
      ASSERT_NO_FATAL_FAILURE(alivePasses(3, {b}));
    }
    std::string line = "report connectivity " + b.substr(0, 12) + " seq=" + std::to_string(i + 1) +
                       " ice_direct=false wg_reachable=true: control report-connectivity: HTTP " +
                       std::to_string(r.status) + ": " + r.body;
    EXPECT_EQ(log_.WaitFor(line), line);
  }
  server_.ClearScript("POST", kReportPath);
  ASSERT_NO_FATAL_FAILURE(alivePasses(3, {b}));
  std::vector<int> seqs;
  for (const auto& r : waitReports(3)) seqs.push_back(r["seq"]);
  EXPECT_THAT(seqs, ::testing::ElementsAre(1, 2, 3));
}

TEST_F(Reports, AStalledControlPlaneHoldsUpNoDisconnect) {
  addRelayedPeer("ub");
  addRelayedPeer("uc");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "ub", "uc"});
  server_.Delay("POST", kReportPath, 60s);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(enter("n1"));
  // Both reports are under way, their answers held back.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       rawReports().size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(rawReports().size(), 2u);
  // Within the reports' own limit, which disconnect must not wait out.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("disconnect").OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReportTimeout);
  // The reports ended with the connection: nothing is logged for them later.
  EXPECT_EQ(log_.WaitFor("report connectivity", 100ms), "");
}

}  // namespace
}  // namespace holvane::daemon
