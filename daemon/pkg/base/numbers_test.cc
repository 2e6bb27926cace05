/*
 * Checks that TruncateToInt cuts fractions toward zero and stays at the type's limits for doubles
 * beyond them.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace holvane {
namespace {

TEST(TruncateToInt, TruncatesTowardZeroAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 9.3e18 lies just past the int64_t maximum of about 9.22e18. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so the literal itself is already rounded to the even neighbour.
  const std::pair<double, int64_t> cases[] = {
      {0, 0},
      {-0.0, 0},
      {250.9, 250},
      {-250.9, -250},
      {1e300, kMax},
      {-1e300, kMin},
      {9.3e18, kMax},
      {-9.3e18, kMin},
      {INFINITY, kMax},
      {-INFINITY, kMin},
      {NAN, 0},
      {4294967296.5, 4294967296},
      {9007199254740993.0, 9007199254740992},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TruncateToInt<int64_t>(in), want) << in;
  EXPECT_EQ(TruncateToInt<uint32_t>(-1), 0u);
  EXPECT_EQ(TruncateToInt<uint32_t>(4294967295.9), 4294967295u);
  EXPECT_EQ(TruncateToInt<uint32_t>(5e9), 4294967295u);
  // This double is 2^64, one past the largest uint64_t.
  EXPECT_EQ(TruncateToInt<uint64_t>(1.8446744073709552e19), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace holvane
