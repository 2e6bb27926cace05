// The reachability watch's pure steps: reading the device state, the
// progress rule, and passes over route copies with their edge-triggered
// changes.
#include "holvaned/reachability.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "routing/testing.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using routing::testing::Behind;
using routing::testing::Relayed;
using routing::testing::TestKey;

// Device readings use this hex spelling of a key while ReachMap uses KeyText(), so a test that
// mixes the two would look up a peer that is not there.
std::string hexKey(uint8_t n) { return HexEncode(TestKey(n)); }

// Each counter is expected to belong to the public_key line above it. In the second case peer 1
// gets 1700000000 and 1234, and peer 2, which has no handshake line, keeps 0 beside its 7 bytes.
TEST(ReadPeerLiveness, ReadsEachPeersHandshakeAndBytes) {
  struct Case {
    const char* name;
    std::string state;
    LivenessMap want;
  };
  // A number counts only when the whole value is one: "12 " with its trailing space, "-3", "4=2"
  // and a value too large for 64 bits are all expected as 0, not as 12, 4 or a clamped maximum.
  const Case cases[] = {
      {"nothing", "", {}},
      {"two peers, other keys ignored",
       "private_key=" + hexKey(9) + "\nlisten_port=51820\npublic_key=" + hexKey(1) +
           "\nendpoint=derp://x\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\nrx_bytes=" +
           "1234\ntx_bytes=99\npublic_key=" + hexKey(2) + "\nrx_bytes=7\n",
       {{hexKey(1), {1700000000, 1234}}, {hexKey(2), {0, 7}}}},
      {"counters before the first public_key ignored",
       "last_handshake_time_sec=5\nrx_bytes=5\npublic_key=" + hexKey(1) + "\n",
       {{hexKey(1), {0, 0}}}},
      {"a bad number reads as 0",
       "public_key=" + hexKey(1) + "\nlast_handshake_time_sec=soon\nrx_bytes=-3\npublic_key=" + hexKey(2) +
           "\nlast_handshake_time_sec=12 \nrx_bytes=99999999999999999999999\n",
       {{hexKey(1), {0, 0}}, {hexKey(2), {0, 0}}}},
      {"a line without = skipped, the peer goes on",
       "public_key=" + hexKey(1) + "\ngarbage\nrx_bytes=42\nerrno=0\n\n",
       {{hexKey(1), {0, 42}}}},
      {"a value split at the first =", "public_key=" + hexKey(1) + "\nrx_bytes=4=2\n", {{hexKey(1), {0, 0}}}},
  };
  // Whole maps are compared, so a peer too many fails a case just as a wrong counter does.
  for (const auto& c : cases) EXPECT_EQ(parsePeerLiveness(c.state), c.want) << c.name;
}

TEST(ReachableFromSample, RecentHandshakeOrGrowingBytes) {
  constexpr int64_t kNow = 1'700'000'000;
  // With haveLastRx false, lastRx is no baseline, so 10,000 bytes in a first sample are not growth
  // from 0.
  PeerReachState fresh;  // no byte sample yet
  PeerReachState sampled;
  sampled.haveLastRx = true;
  // Against a baseline of 500, a sample of 500 is no growth, 501 is, and 10 is a fall that must
  // not pass for progress.
  sampled.lastRx = 500;
  struct Case {
    const char* name;
    PeerLiveness sample;
    const PeerReachState* state;
    bool want;
  };
  // The handshake limit is inclusive: 70 s still counts and 71 s does not. A handshake 5 s ahead
  // of the clock has a negative age and counts as recent.
  const Case cases[] = {
      {"handshake 70 s old", {kNow - 70, 500}, &sampled, true},
      {"handshake 71 s old, no rx growth", {kNow - 71, 500}, &sampled, false},
      {"handshake 71 s old, rx grew", {kNow - 71, 501}, &sampled, true},
      {"never a handshake, rx grew", {0, 10'000}, &sampled, true},
      {"never a handshake, rx fell (a new device)", {0, 10}, &sampled, false},
      {"never a handshake, first sample", {0, 10'000}, &fresh, false},
      {"handshake just now, first sample", {kNow, 0}, &fresh, true},
      {"handshake in the future (clock step)", {kNow + 5, 0}, &fresh, true},
  };
  for (const auto& c : cases) EXPECT_EQ(reachableFromSample(c.sample, *c.state, kNow), c.want) << c.name;
}

TEST(FlagUnreachable, NeedsBothGraceAndStaleness) {
  TimePoint t0{};
  struct Case {
    const char* name;
    Duration sinceFirst, sinceProgress;
    bool want;
  };
  // Both limits are strict: 70 s of quiet is not yet past 70, and a peer seen 30 s ago is still
  // within its grace of 30.
  const Case cases[] = {
      {"quiet 71 s since first seen", 71s, 71s, true},
      {"quiet exactly 70 s", 70s, 70s, false},
      {"progress 70 s ago", 200s, 70s, false},
      {"grace not over", 30s, 71s, false},
      {"grace just over", 31s, 71s, true},
  };
  for (const auto& c : cases) {
    // Both ages count back from `now`. The 30 s and 71 s row puts the last progress 41 s before
    // t0, so the grace period alone decides it.
    TimePoint now = t0 + c.sinceFirst;
    EXPECT_EQ(flagUnreachable(t0, now - c.sinceProgress, now, 30, 70), c.want) << c.name;
  }
}

TEST(RelayOnly, OnlyRelayedPeersWithoutDirectPathOrNextHop) {
  auto ready = Relayed(1);
  ready.ICEReady = true;
  auto pending = Relayed(1);
  pending.ICEPending = true;
  // The URL stays set, so this peer shows that half a relay pair is not enough.
  auto noNodeKey = Relayed(1);
  noNodeKey.DERPNodeKey.clear();
  // The relay pair is copied in so that a missing pair cannot be the reason this peer is refused.
  auto behind = Behind(1, 2);
  behind.DERPURL = Relayed(1).DERPURL;
  behind.DERPNodeKey = Relayed(1).DERPNodeKey;
  EXPECT_TRUE(relayOnly(Relayed(1)));
  for (const auto* r : {&ready, &pending, &noNodeKey, &behind}) EXPECT_FALSE(relayOnly(*r));
}

// Passes every 10 s over one quiet relayed peer, on a clock of our own.
class ReachPasses : public ::testing::Test {
 protected:
  std::vector<ReachChange> pass(std::vector<routing::PeerRoute> routes = {Relayed(1)}) {
    // Both clocks move before the reading, so after a pass `now` is still the time that pass used.
    now += 10s;
    unixNow += 10;
    return observeReachability(routes, device, reach, now, unixNow);
  }
  // The peer's handshake at the current time.
  void handshake(uint8_t n) { device[hexKey(n)].lastHandshakeSec = unixNow; }

  TimePoint now{};
  int64_t unixNow = 1'700'000'000;
  // Starts empty, so passes also cover a routed peer that the device does not list.
  LivenessMap device;
  ReachMap reach;
};

TEST_F(ReachPasses, AQuietPeerIsFlaggedOnceThenRecoversOnce) {
  const std::string key = Relayed(1).KeyText();
  auto first = pass();
  EXPECT_TRUE(first.empty());
  TimePoint firstSeen = reach.at(key).firstSeen;
  std::vector<ReachChange> flagged;
  int passes = 1;
  // The cap makes a peer that is never flagged fail the size check below instead of looping
  // forever.
  while (flagged.empty() && passes < 20) {
    flagged = pass();
    ++passes;
  }
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].key, key);
  EXPECT_FALSE(flagged[0].reachable);
  // The first pass more than 70 s after it was first watched.
  EXPECT_GT(now - firstSeen, 70s);
  // The peer is first watched in pass 1. Pass 8 comes 70 s later, which is not past the limit, so
  // the flag falls in pass 9, at 80 s.
  EXPECT_LE(now - firstSeen, 80s);
  EXPECT_TRUE(reach.at(key).reportedUnreachable);

  for (int i = 0; i < 10; ++i) EXPECT_TRUE(pass().empty()) << "still quiet, pass " << i;

  // Stamped before pass() moves the clock, so the pass sees a handshake 10 s old, well inside 70
  // s.
  handshake(1);
  auto back = pass();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].reachable);
  EXPECT_FALSE(reach.at(key).reportedUnreachable);
  EXPECT_TRUE(pass().empty());
}

TEST_F(ReachPasses, GrowingBytesKeepAPeerWithAnOldHandshakeAlive) {
  // A handshake 1000 s old can never count as recent, which leaves the bytes as the sole sign of
  // life.
  device[hexKey(1)] = {unixNow - 1000, 0};
  for (int i = 0; i < 20; ++i) {
    device[hexKey(1)].rxBytes += 148;
    // Twenty passes span 190 s from the first, so one missed growth rule would show as a flag.
    EXPECT_TRUE(pass().empty()) << "pass " << i;
  }
}

TEST_F(ReachPasses, PeersNoLongerRelayOnlyAreForgotten) {
  auto ready = Relayed(2);
  ready.ICEReady = true;
  pass({Relayed(1), Relayed(2), Relayed(3)});
  EXPECT_EQ(reach.size(), 3u);
  // Peer 2 is still routed but has a direct path, and peer 3 has left the routes; both records
  // must go.
  pass({Relayed(1), ready});
  EXPECT_EQ(reach.size(), 1u);
  EXPECT_TRUE(reach.contains(Relayed(1).KeyText()));
  // A peer that is relay-only again is watched afresh.
  pass({Relayed(1), Relayed(2)});
  // A record kept from the first pass would hold a time 20 s earlier.
  EXPECT_EQ(reach.at(Relayed(2).KeyText()).firstSeen, now);
}

}  // namespace
}  // namespace holvane::daemon
