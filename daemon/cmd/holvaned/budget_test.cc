#include "holvaned/budget.h"

#include <gtest/gtest.h>

namespace holvane::daemon {
namespace {

// The direct paths each limit allows, the smallest of them taken.
TEST(DirectPathBudget, TheSmallestLimitDecides) {
  struct Case {
    uint64_t descriptors;
    std::optional<uint64_t> threads;
    size_t perSession;
    size_t want;
  };
  const Case cases[] = {
      {1024, std::nullopt, 2, 256},     // (1024 - 192) / 2 = 416, past the most at once
      {256, std::nullopt, 2, 32},       // (256 - 192) / 2: 128 and 16 relay clients of 4
      {256, std::nullopt, 4, 16},       // four addresses to gather on
      {192, std::nullopt, 2, 0},        // the reserve alone
      {64, std::nullopt, 2, 0},         // less than the reserve
      {1 << 20, std::nullopt, 2, 256},  // a high limit: the most at once
      {1 << 20, 1328 + 30, 2, 10},      // threads: (1358 - 1328) / 3, 1,328 = 1,024 + 16 relays of 3 + 256
      {1 << 20, 1000, 2, 0},            // a thread limit below the reserve
      {256, 1 << 20, 2, 32},            // descriptors bind first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directPathBudget(c.descriptors, c.threads, c.perSession), c.want)
        << c.descriptors << " descriptors, " << (c.threads ? std::to_string(*c.threads) : "no thread limit") << ", "
        << c.perSession << " a session";
  }
}

}  // namespace
}  // namespace holvane::daemon
