#include "wireguard/replay.h"

#include <gtest/gtest.h>

namespace holvane::wireguard {
namespace {

TEST(ReplayFilterTest, Sequence) {
  // Counters as a receiver meets them: in order, reordered inside the
  // window, replayed, too old, and past the limit.
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {0, true},
      {0, false},
      {1, true},
      {1, false},
      {9, true},
      {8, true},
      {7, true},
      {7, false},
      {W + 9, true},
      {9, false},
      {8, false},
      {W + 8, true},
      {W + 8, false},
      {2 * W + 20, true},
      {W + 20, true},
      {W + 19, false},
      {UINT64_MAX, false},
      {kRejectAfterMessages, false},
      {kRejectAfterMessages - 1, true},
  };
  ReplayFilter f;
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(f.ValidateCounter(s.counter), s.accepted) << "step " << i << " counter " << s.counter;
    ++i;
  }
}

TEST(ReplayFilterTest, WindowEdgeAndBigJumps) {
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  ReplayFilter f;
  ASSERT_TRUE(f.ValidateCounter(W + 100));
  EXPECT_TRUE(f.ValidateCounter(100)) << "exactly a window behind is still inside";
  EXPECT_FALSE(f.ValidateCounter(99)) << "one more is too old";
  // A jump of more than the whole ring forgets everything before it.
  ASSERT_TRUE(f.ValidateCounter(10 * W));
  EXPECT_TRUE(f.ValidateCounter(10 * W - 1));
  EXPECT_FALSE(f.ValidateCounter(10 * W));
  // Every counter of a long in-order run is accepted once, even across ring wrap.
  ReplayFilter g;
  for (uint64_t c = 0; c < 3 * ReplayFilter::kRingBits; ++c) ASSERT_TRUE(g.ValidateCounter(c)) << c;
  for (uint64_t c = 3 * ReplayFilter::kRingBits - W; c < 3 * ReplayFilter::kRingBits; ++c) {
    ASSERT_FALSE(g.ValidateCounter(c)) << c;
  }
}

}  // namespace
}  // namespace holvane::wireguard
