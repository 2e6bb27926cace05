// The probe protocol between two managers in the NAT lab, on the daemon's
// own times: validation about 3 s after the connection, lost liveness when
// nftables cuts the path, and a path that loses half its probe frames from
// the first one, which is never validated. Needs root.
#include <gtest/gtest.h>

#include <thread>

#include "ice/constants.h"
#include "testsupport/ice_managers.h"

namespace holvane::ice {
namespace {

using namespace std::chrono_literals;
using testsupport::ManagerPair;
using testsupport::Nat;
using testsupport::NatLab;

class ProbeLabTest : public ::testing::Test {
 protected:
  struct Calls {
    std::mutex mu;
    std::vector<std::string> ready[2], degraded[2];
  };

  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    NatLab::Options lo;
    lo.peers = {Nat::kOpen, Nat::kEndpointIndependent};
    auto l = NatLab::Build(lo);
    ASSERT_TRUE(l) << l.error().Text();
    lab = std::move(*l);
    ManagerPair::Options o;
    o.onReady = [c = calls](size_t side, const std::string& peer) {
      std::lock_guard lk(c->mu);
      c->ready[side].push_back(peer);
    };
    o.onDegrade = [c = calls](size_t side, const std::string& peer, const std::string& reason) {
      std::lock_guard lk(c->mu);
      c->degraded[side].push_back(peer + " " + reason);
    };
    auto p = ManagerPair::Build(*lab, o);
    ASSERT_TRUE(p) << p.error().Text();
    pair = std::move(*p);
  }

  std::vector<std::string> ready(size_t side) {
    std::lock_guard lk(calls->mu);
    return calls->ready[side];
  }
  std::vector<std::string> degraded(size_t side) {
    std::lock_guard lk(calls->mu);
    return calls->degraded[side];
  }
  std::string logs() { return pair->side(0).log.Text() + pair->side(1).log.Text(); }
  std::string shortOf(size_t side) { return pair->key(side).substr(0, 12); }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::unique_ptr<NatLab> lab;
  std::unique_ptr<ManagerPair> pair;
};

TEST_F(ProbeLabTest, ValidatesAfterThreeSecondsAndDegradesOnceWhenCut) {
  ASSERT_TRUE(pair->Start());
  ASSERT_TRUE(pair->WaitConnected(20s)) << logs();
  const auto connected = std::chrono::steady_clock::now();
  for (size_t i = 0; i < 2; i++) {
    ASSERT_TRUE(pair->side(i).log.WaitFor("ice probe validated peer=" + shortOf(1 - i), 15s)) << logs();
  }
  const auto took = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(took, 2900ms);
  EXPECT_LE(took, 6s);
  // The callback comes right after the line.
  for (int i = 0; i < 100 && (ready(0).empty() || ready(1).empty()); i++) std::this_thread::sleep_for(10ms);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(ready(i), std::vector<std::string>{pair->key(1 - i)});
    EXPECT_GT(pair->side(i).mgr->PeerRTTMs(pair->key(1 - i)), 0);
    auto s = pair->side(i).mgr->Stats();
    EXPECT_GE(s.ProbeAckReceived, 8u);
    EXPECT_GE(s.ProbeAckSent, 8u);
  }

  // The routers' nftables drop everything between the peers.
  ASSERT_TRUE(lab->SetLoss(1, 100));
  for (size_t i = 0; i < 2; i++) {
    const std::string line = "ice direct liveness lost peer=" + shortOf(1 - i) + " silent=";
    ASSERT_TRUE(pair->side(i).log.WaitFor(line, 10s)) << logs();
    for (const auto& l : pair->side(i).log.Lines()) {
      if (l.find(line) == std::string::npos) continue;
      // "silent=1.5s" to "silent=1.75s": found at the first tick after 1.5 s,
      // and rounded to the millisecond.
      const double silent = std::stod(l.substr(l.find("silent=") + 7));
      EXPECT_GE(silent, 1.5) << l;
      EXPECT_LE(silent, 1.8) << l;
    }
  }
  std::this_thread::sleep_for(1s);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(degraded(i), std::vector<std::string>{pair->key(1 - i) + " direct-health-lost"});
    EXPECT_EQ(pair->side(i).mgr->PeerRTTMs(pair->key(1 - i)), 0);
    EXPECT_EQ(pair->side(i).mgr->Stats().ProbeTimeouts, 1u);
    EXPECT_EQ(ready(i).size(), 1u);
  }
}

TEST_F(ProbeLabTest, HalfTheProbesLostIsNeverValidated) {
  // Half the probe frames (39 bytes, a UDP length of 47) are lost each way
  // from the first one on, while the agents' checks cross unharmed: a
  // request and its ack both get through a quarter of the time, far below
  // the validation rule's share, however long the connection takes to form.
  ASSERT_TRUE(lab->SetLoss(1, 50, static_cast<int>(kProbeFrameLen + 8)));
  ASSERT_TRUE(pair->Start());
  ASSERT_TRUE(pair->WaitConnected(20s)) << logs();
  const auto connected = std::chrono::steady_clock::now();
  size_t timedOut = 0;
  for (size_t i = 0; i < 2; i++) {
    if (pair->side(i).log.WaitFor("ice probe confirm timeout peer=" + shortOf(1 - i) + " acks=", 20s)) timedOut++;
  }
  EXPECT_EQ(timedOut, 2u) << logs();
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 9500ms);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_NE(pair->side(i).log.Text().find(" sent="), std::string::npos);
    EXPECT_TRUE(ready(i).empty()) << logs();
    EXPECT_TRUE(degraded(i).empty());
    EXPECT_EQ(pair->side(i).mgr->Stats().ProbeTimeouts, 1u);
    EXPECT_GT(pair->side(i).mgr->Stats().ProbeSent, 0u);
  }
}

}  // namespace
}  // namespace holvane::ice
