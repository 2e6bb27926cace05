// The neighbour tables' limits raised for a large lab, and put back.
#include "testsupport/neighbour_room.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace holvane::testsupport {
namespace {

constexpr const char* kV4 = "/proc/sys/net/ipv4/neigh/default/gc_thresh3";
constexpr const char* kV6 = "/proc/sys/net/ipv6/neigh/default/gc_thresh3";

// Gives 0 when the file cannot be read, which the test's first assertion catches for IPv4.
size_t limit(const char* path) {
  std::ifstream f(path);
  size_t v = 0;
  f >> v;
  return v;
}

void setLimit(const char* path, size_t v) { std::ofstream(path) << v << "\n"; }

TEST(NeighbourRoom, RaisesWhatIsTooLowAndPutsBackOnlyItsOwnValue) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const size_t v4 = limit(kV4), v6 = limit(kV6);
  ASSERT_GT(v4, 0u);
  {
    // The smaller of the two limits, so neither gc_thresh3 lies below what is asked for.
    auto none = NeighbourRoom::Make(v4 > v6 ? v6 : v4);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_EQ(limit(kV4), v4) << "a limit high enough already is left alone";
  }
  {
    // 100 above the larger one, so both must be raised wherever they start: from 1024 and 1024,
    // both go to 1124.
    auto room = NeighbourRoom::Make(std::max(v4, v6) + 100);
    ASSERT_TRUE(room) << room.error().Text();
    EXPECT_EQ(limit(kV4), std::max(v4, v6) + 100);
    EXPECT_EQ(limit(kV6), std::max(v4, v6) + 100);
  }
  EXPECT_EQ(limit(kV4), v4);
  EXPECT_EQ(limit(kV6), v6);
  {
    // A limit that someone else raised further meanwhile stays theirs.
    auto room = NeighbourRoom::Make(std::max(v4, v6) + 100);
    ASSERT_TRUE(room) << room.error().Text();
    // Now differs from the value the room wrote, so its destructor has to leave this limit alone
    // while it still restores the IPv6 one.
    setLimit(kV4, std::max(v4, v6) + 200);
  }
  EXPECT_EQ(limit(kV4), std::max(v4, v6) + 200);
  EXPECT_EQ(limit(kV6), v6);
  // The room left the raised value in place, so the test restores the machine's own limit itself.
  setLimit(kV4, v4);
}

}  // namespace
}  // namespace holvane::testsupport
