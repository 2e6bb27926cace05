/*
 * Feeds small route listings to the overlap scan with the pool's prefixes and compares the lines
 * it keeps, trimmed and in order.
 */
#include "holvaned/route_scan.h"

#include <gtest/gtest.h>

namespace holvane::daemon {
namespace {

TEST(ScanForOverlap, FindsPoolRoutesOncePerLine) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"default via 10.0.0.1 dev eth0\n10.0.0.0/24 dev eth0", {}},
      {"  198.18.0.0/16 dev utun scope link \r\n", {"198.18.0.0/16 dev utun scope link"}},
      {"198.18.1.0/24 via 198.19.0.1 dev x", {"198.18.1.0/24 via 198.19.0.1 dev x"}},  // both needles: once
      {"Destination 198.18.0.0\nRouting table 198.19.\n\t\n", {}},
      {"a 198.19.2.0\nb 10.1.1.1\nc 198.18.3.3", {"a 198.19.2.0", "c 198.18.3.3"}},
      {"  Network Destination  198.18.0.0", {"Network Destination  198.18.0.0"}},  // only a leading word is a header
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scanForOverlap(text, kVPNPoolNeedles), want) << text;
}

}  // namespace
}  // namespace holvane::daemon
