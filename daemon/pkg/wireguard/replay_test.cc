#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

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
    // The early check agrees with the validation exactly on one thread.
    EXPECT_EQ(f.Refused(s.counter), !s.accepted) << "step " << i << " counter " << s.counter;
    EXPECT_EQ(f.ValidateCounter(s.counter), s.accepted) << "step " << i << " counter " << s.counter;
    ++i;
  }
}

// The early check from another thread, while the window moves: it may miss
// a seen counter, but a counter it calls refused is one the window has
// left for good. Counters divisible by 3 are never validated; those 8192
// beyond them are, so the ring's words are reused under the reader. The
// reader checks counters on both sides of the window's back edge, where
// the reused word is: those already behind it are refused however quickly
// the reader keeps up with the writer.
TEST(ReplayFilterTest, EarlyCheckFromAnotherThreadNeverRefusesAFreshCounter) {
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  constexpr uint64_t kEnd = 3'000'000;
  ReplayFilter f;
  std::atomic<uint64_t> progress{0};  // every counter below it has been offered
  std::thread writer([&] {
    for (uint64_t c = 0; c < kEnd; ++c) {
      if (c % 3 != 0) f.ValidateCounter(c);
      progress.store(c + 1, std::memory_order_release);
    }
  });
  std::mt19937_64 rng(3);
  uint64_t wrong = 0, checked = 0;
  while (progress.load(std::memory_order_acquire) < kEnd) {
    uint64_t p = progress.load(std::memory_order_acquire);
    uint64_t c = p + rng() % 2000;
    c = c > W + 1000 ? c - W - 1000 : 0;
    c -= c % 3;
    if (!f.Refused(c)) continue;
    ++checked;
    if (progress.load(std::memory_order_acquire) - c <= W) ++wrong;
  }
  writer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(checked, 0u);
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
