// Two managers in the NAT lab's namespaces, signalling in memory: one offer
// from the greater key, a connection on both sides, datagrams both ways;
// and a STUN server that never answers. Needs root.
#include <gtest/gtest.h>

#include <thread>

#include "testsupport/ice_managers.h"

namespace holvane::ice {
namespace {

using namespace std::chrono_literals;
using testsupport::ManagerPair;
using testsupport::Nat;
using testsupport::NatLab;

class ManagerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  }
  void build(std::vector<Nat> peers, ManagerPair::Options o = {}) {
    NatLab::Options lo;
    lo.peers = std::move(peers);
    auto l = NatLab::Build(lo);
    ASSERT_TRUE(l) << l.error().Text();
    lab = std::move(*l);
    auto p = ManagerPair::Build(*lab, std::move(o));
    ASSERT_TRUE(p) << p.error().Text();
    pair = std::move(*p);
  }

  // Sends `text` from side `from` and waits for it on the other side.
  void cross(size_t from, const std::string& text) {
    auto& s = pair->side(from);
    auto& r = pair->side(1 - from);
    const std::vector<uint8_t> data(text.begin(), text.end());
    ASSERT_TRUE(s.mgr->Send(r.key, data)) << text;
    auto got = r.mgr->Recv().PopUntil(Context::Background(), std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->PeerPublicKey, s.key);
    EXPECT_EQ(got->Data, data);
  }

  // For the probes of a pair that asks for it; outlives the pair.
  FakeClock clock;
  std::unique_ptr<NatLab> lab;
  std::unique_ptr<ManagerPair> pair;
};

TEST_F(ManagerLabTest, OneOfferFromTheGreaterKeyAndDatagramsBothWays) {
  ASSERT_NO_FATAL_FAILURE(build({Nat::kOpen, Nat::kEndpointIndependent}));
  ASSERT_TRUE(pair->Start());
  ASSERT_TRUE(pair->WaitConnected(20s)) << pair->side(0).log.Text() << pair->side(1).log.Text();
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(pair->side(i).log.Count("ice connected peer=" + pair->key(1 - i).substr(0, 12) + " local="), 1u)
        << pair->side(i).log.Text();
  }
  auto offers = pair->hub().Sent("offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].From, pair->key(0));
  EXPECT_EQ(pair->hub().Sent("answer").size(), 1u);
  EXPECT_EQ(pair->hub().Sent("answer")[0].From, pair->key(1));

  for (int i = 0; i < 20; i++) {
    cross(0, "to one " + std::to_string(i));
    cross(1, "to zero " + std::to_string(i));
  }
  const std::string big(1400, 'x');
  cross(0, big);
  // A datagram is counted just after it is queued: the count may trail the
  // reader by a moment.
  for (int i = 0; i < 100 && pair->side(1).mgr->Stats().RecvPackets < 21; i++) std::this_thread::sleep_for(10ms);
  auto s0 = pair->side(0).mgr->Stats(), s1 = pair->side(1).mgr->Stats();
  EXPECT_EQ(s0.SentPackets, 21u);
  EXPECT_EQ(s1.RecvPackets, 21u);
  EXPECT_EQ(s0.MaxPacketBytes, 1400u);
  EXPECT_EQ(s1.MaxPacketBytes, 1400u);
  EXPECT_EQ(s0.SendErrors + s1.SendErrors + s0.RecvErrors + s1.RecvErrors, 0u);

  // A connected session takes no second offer, and ignores a repeated one.
  ASSERT_TRUE(pair->Start());
  pair->hub().Deliver(pair->key(1), offers[0]);
  cross(0, "still there");
  EXPECT_EQ(pair->hub().Sent("offer").size(), 1u);
  EXPECT_EQ(pair->hub().Sent("answer").size(), 1u);

  // Closing one side's session ends its receive loop with a read error
  // (the manager stays open); the other side no longer hears it.
  pair->side(1).mgr->ClosePeer(pair->key(0));
  EXPECT_TRUE(pair->side(1).log.WaitFor("ice recv " + pair->key(0).substr(0, 12) + ": ", 5s));
  EXPECT_EQ(pair->side(1).mgr->Stats().RecvErrors, 1u);
  EXPECT_FALSE(pair->side(1).mgr->Send(pair->key(0), std::vector<uint8_t>{1}));
}

// Both devices retry a failed path on like schedules. A retry leaves an
// attempt under way alone, so that one side's retry never ends the
// attempt the other side has just begun; a validated session is begun
// anew. The probes run on a fake clock, so nothing validates until it is
// advanced.
TEST_F(ManagerLabTest, ARetryLeavesTheAttemptUnderWay) {
  ManagerPair::Options o;
  o.manager.clock = &clock;
  ASSERT_NO_FATAL_FAILURE(build({Nat::kOpen, Nat::kOpen}, o));
  const auto restart = [&](size_t i) {
    bool begun = false;
    EXPECT_TRUE(pair->In(i, [&] { begun = pair->side(i).mgr->RestartPeer(Context::Background(), pair->key(1 - i)); }));
    return begun;
  };
  const auto connected = [&](size_t i, size_t n) {
    return pair->side(i).log.WaitFor("ice connected peer=" + pair->key(1 - i).substr(0, 12), 20s, n);
  };
  ASSERT_TRUE(pair->Start());
  ASSERT_TRUE(pair->WaitConnected(20s)) << pair->side(0).log.Text() << pair->side(1).log.Text();

  // Connected, still probing: both retries leave the connection as it is.
  EXPECT_FALSE(restart(1));
  EXPECT_FALSE(restart(0));
  cross(0, "still probing");
  cross(1, "still probing");
  EXPECT_EQ(pair->hub().Sent("offer").size(), 1u);

  // Validated on both sides: a retry begins anew.
  for (int i = 0;
       i < 40 && pair->side(0).log.Count("ice probe validated") + pair->side(1).log.Count("ice probe validated") < 2;
       i++) {
    clock.Advance(250ms);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(pair->side(1).log.Count("ice probe validated"), 1u) << pair->side(1).log.Text();
  ASSERT_EQ(pair->side(0).log.Count("ice probe validated"), 1u) << pair->side(0).log.Text();
  EXPECT_TRUE(restart(1));
  EXPECT_FALSE(pair->side(1).mgr->Send(pair->key(0), std::vector<uint8_t>{1}));
  EXPECT_TRUE(restart(0));
  ASSERT_TRUE(pair->hub().WaitForSent("offer", 2, 10s));

  // The offering side's new attempt connects; the other side's retry comes
  // just after and leaves it to finish.
  ASSERT_TRUE(connected(1, 2)) << pair->side(1).log.Text();
  EXPECT_FALSE(restart(1));
  ASSERT_TRUE(connected(0, 2)) << pair->side(0).log.Text();
  cross(0, "the new attempt");
  cross(1, "the new attempt");
}

// A STUN server that never answers holds gathering back: the offer goes
// out after the gather wait with no candidates (null), and they follow in
// a "candidate" message once gathering gives up on the server.
TEST_F(ManagerLabTest, ABlackHoledStunServerSendsTheOfferWithoutCandidates) {
  ManagerPair::Options o;
  o.stunServers = {"stun:198.51.100.250:3478"};  // nobody there
  o.manager.gatherWait = 300ms;
  ASSERT_NO_FATAL_FAILURE(build({Nat::kOpen, Nat::kOpen}, o));
  ASSERT_TRUE(pair->In(0, [&] { pair->side(0).mgr->StartPeer(Context::Background(), pair->key(1)); }));
  ASSERT_TRUE(pair->hub().WaitForSent("offer", 1, 10s));
  auto offer = pair->hub().Sent("offer")[0];
  EXPECT_TRUE(offer.Payload.contains("candidates"));
  EXPECT_TRUE(offer.Payload["candidates"].is_null()) << offer.Payload.dump();
  EXPECT_TRUE(pair->side(0).log.WaitFor(
      "ice gather timeout for " + pair->key(1).substr(0, 12) + ": context deadline exceeded", 5s))
      << pair->side(0).log.Text();

  ASSERT_TRUE(pair->hub().WaitForSent("candidate", 2, 30s)) << "both sides send theirs";
  for (const auto& m : pair->hub().Sent("candidate")) {
    ASSERT_TRUE(m.Payload["candidates"].is_array()) << m.Payload.dump();
    EXPECT_FALSE(m.Payload["candidates"].empty());
    EXPECT_NE(m.Payload["candidates"][0].get<std::string>().find(" typ host"), std::string::npos);
  }
  // The late candidates still make the connection.
  EXPECT_TRUE(pair->WaitConnected(20s)) << pair->side(0).log.Text() << pair->side(1).log.Text();
}

}  // namespace
}  // namespace holvane::ice
