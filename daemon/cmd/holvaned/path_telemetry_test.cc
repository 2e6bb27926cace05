// Path telemetry on a fake clock: changes counted and logged, the flap
// mark set and cleared by the window, dwell times, departed peers
// forgotten, and the observing loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "holvaned/daemon.h"
#include "routing/testing.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using namespace routing::testing;
using ::testing::ElementsAre;

// A daemon record with only a clock, a log and a table set, which is all that observing needs. The
// helpers that read or observe path state lock connMu themselves, so a test must not call them
// while holding it. The clock is declared before the daemon, which keeps a pointer to it, and so
// outlives it.
class PathTelemetryTest : public ::testing::Test {
 protected:
  FakeClock clock;
  Daemon d;
  std::vector<std::string> lines;

  void SetUp() override {
    d.clock = &clock;
    d.log = [this](std::string_view m) { lines.emplace_back(m); };
    d.table = std::make_shared<routing::Table>();
  }
  void observe() {
    std::lock_guard lk(d.connMu);
    d.observePathTransitionsLocked(clock.Now());
  }
  bool flapping(uint8_t n) {
    std::lock_guard lk(d.connMu);
    return d.peerFlappingLocked(TestKey(n));
  }
  PathTelemetry snapshot() {
    std::lock_guard lk(d.connMu);
    return d.pathTelemetrySnapshotLocked(clock.Now());
  }
  // Moves a relayed peer between the words derp and direct.
  void setReady(uint8_t n, bool ready) { d.table->SetICEReady(TestKey(n), ready); }
};

TEST(PruneWindow, KeepsOnlyTimesAfterTheCutoff) {
  TimePoint t0{};
  std::vector<TimePoint> w = {t0 + 1s, t0 + 2s, t0 + 3s};
  EXPECT_EQ(pruneWindow(w, t0), w);
  EXPECT_EQ(pruneWindow(w, t0 + 2s), (std::vector<TimePoint>{t0 + 3s})) << "a time equal to the cutoff goes";
  EXPECT_TRUE(pruneWindow(w, t0 + 3s).empty());
  EXPECT_TRUE(pruneWindow({}, t0).empty());
}

TEST_F(PathTelemetryTest, TheFourthChangeWithinAMinuteMarksAFlapUntilOneRemains) {
  d.table->Replace({Relayed(1)});
  setReady(1, true);
  observe();  // t0: direct, not a change
  // Four changes two seconds apart; the mark must appear at the last one and not before.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(2s);
    setReady(1, i % 2 == 1);  // derp, direct, derp, direct
    observe();
    EXPECT_EQ(flapping(1), i == 3) << "after change " << i + 1;
  }
  std::string k = Base64Encode(TestKey(1)).substr(0, 12);
  EXPECT_THAT(lines, ElementsAre("peer path flap: " + k + " direct\u2192derp count=1",
                                 "peer path flap: " + k + " derp\u2192direct count=2",
                                 "peer path flap: " + k + " direct\u2192derp count=3",
                                 "peer path flap: " + k + " derp\u2192direct count=4"));
  // The changes were at t0+2, +4, +6 and +8; now is t0+8.
  clock.Advance(56s);  // t0+64: the changes at +6 and +8 remain
  // The cutoff is t0+4, so the changes at +2 and +4 go. The two left are too few to set the mark
  // but enough to keep it.
  observe();
  EXPECT_TRUE(flapping(1));
  clock.Advance(2s);  // t0+66: the one at +6 lies exactly at the cutoff and goes
  observe();
  EXPECT_FALSE(flapping(1));
  EXPECT_EQ(lines.size(), 4u) << "no change, no line";
  // Pruning the window leaves the count at 4; the dwell is 66 - 8 = 58 seconds since the last
  // change.
  EXPECT_EQ(snapshot().peers.at(Base64Encode(TestKey(1))), (PathTelem{4, 58, false}));
}

TEST_F(PathTelemetryTest, ThreeChangesDoNotFlap) {
  d.table->Replace({Relayed(1)});
  observe();
  // The first step goes from derp to direct, so each of the three steps is a real change, all
  // within six seconds: one short of the mark.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(2s);
    setReady(1, i % 2 == 0);
    observe();
  }
  EXPECT_FALSE(flapping(1));
}

TEST_F(PathTelemetryTest, DwellCountsFromTheFirstObservation) {
  // Were dwell counted from the clock's start, the first check would see 37 seconds instead of 7.
  clock.Advance(30s);  // the connection is older than the peer's entry
  d.table->Replace({Relayed(1)});
  observe();
  clock.Advance(7500ms);
  auto s = snapshot();
  EXPECT_EQ(s.peers.at(Base64Encode(TestKey(1))), (PathTelem{0, 7, false})) << "whole seconds, truncated";
  setReady(1, true);
  observe();
  clock.Advance(3s);
  EXPECT_EQ(snapshot().peers.at(Base64Encode(TestKey(1))).dwellSecs, 3) << "a change starts the count again";
  {
    std::lock_guard lk(d.connMu);
    // The last change was 3 seconds ago, so a time 10 seconds back gives -7, which is clamped to
    // 0.
    EXPECT_EQ(d.pathTelemetrySnapshotLocked(clock.Now() - 10s).peers.begin()->second.dwellSecs, 0) << "never negative";
  }
}

TEST_F(PathTelemetryTest, DepartedPeersAreForgottenAndTheTotalFalls) {
  d.table->Replace({Relayed(1), Relayed(2)});
  observe();
  setReady(1, true);
  setReady(2, true);
  observe();
  EXPECT_EQ(snapshot().total, 2u);
  // Peer 1 takes its one transition out of the total with it; peer 2 keeps its own, since
  // replacing the table does not touch an entry whose key is still listed.
  d.table->Replace({Relayed(2)});
  observe();
  auto s = snapshot();
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.peers.size(), 1u);
  EXPECT_TRUE(s.peers.contains(Base64Encode(TestKey(2))));
  EXPECT_FALSE(flapping(1));
}

TEST_F(PathTelemetryTest, WithoutATableNothingIsObservedAndAMissingMapIsMade) {
  d.table.reset();
  // Observing returns before it makes the map, and the queries treat a missing map as an empty
  // one.
  observe();
  EXPECT_FALSE(d.pathState);
  EXPECT_EQ(snapshot().total, 0u);
  EXPECT_FALSE(flapping(1));

  d.table = std::make_shared<routing::Table>();
  d.table->Replace({Relayed(1)});
  observe();
  ASSERT_TRUE(d.pathState);
  EXPECT_EQ(d.pathState->size(), 1u);
}

TEST_F(PathTelemetryTest, TheLoopObservesEveryTickUntilItsContextEnds) {
  d.table->Replace({Relayed(1)});
  // Waits until `pred` holds under connMu, which the loop takes for each tick.
  auto eventually = [&](auto pred) {
    // The deadline uses the real clock, because the fake one moves only when the test advances it.
    // The predicate runs under connMu, as the loop writes both the map and, through the log, the
    // lines while holding it.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lk(d.connMu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { d.pathFlapLoop(ctx); });
  // The loop must already be waiting on its ticker before time is advanced, or the test would race
  // with the thread's start.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(eventually([&] { return !d.pathState; })) << "nothing before the first tick";
  clock.Advance(2s);
  // The first observation has to be recorded as derp before the path is changed; otherwise direct
  // would become the starting word and no line would be logged.
  EXPECT_TRUE(eventually([&] { return d.pathState && d.pathState->size() == 1; }));
  setReady(1, true);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2s);
  EXPECT_TRUE(eventually([&] { return lines.size() == 1 && lines[0].ends_with(" derp\u2192direct count=1"); }));
  // Ends the ticker's wait, without which the join would never return.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace holvane::daemon
