// Drops told in the log once per burst.
#include "base/counters.h"

#include <gtest/gtest.h>

#include <vector>

namespace holvane {
namespace {

using namespace std::chrono_literals;

TEST(DropLines, OneLinePerBurstWithTheDropsSinceTheLast) {
  FakeClock clock;
  DropLines lines(clock, 10s);
  struct Step {
    Duration advance;  // before the drops
    int drops;
    std::vector<uint64_t> told;  // per drop
  };
  const Step steps[] = {
      {0s, 1, {1}},        // the first drop is told at once
      {1s, 3, {0, 0, 0}},  // within the interval: counted only
      {9s, 2, {4, 0}},     // the interval is over: the three and this one
      {15s, 1, {2}},       // after a quiet spell: the one left and this one
      {10s, 1, {1}},       // nothing left untold: this one alone
  };
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    for (int i = 0; i < s.drops; ++i) EXPECT_EQ(lines.Drop(), s.told[i]) << "drop " << i;
  }
  EXPECT_EQ(DropLines::Told("queue full", 1), "queue full");
  EXPECT_EQ(DropLines::Told("queue full", 4), "queue full (4 dropped since the last line)");
}

}  // namespace
}  // namespace holvane
