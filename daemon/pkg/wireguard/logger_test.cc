/*
 * Captures lines through a sink to check the level filter and the line format, including the
 * closing line feed.
 */
#include "wireguard/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace holvane::wireguard {
namespace {

TEST(LoggerTest, ErrorLinesCarryLevelTimeAndPrefix) {
  std::vector<std::string> lines;
  Logger log(LogLevel::kError, "[wg/utun] ", [&](std::string_view l) { lines.emplace_back(l); });
  log.Errorf("failed to send: {}", "network is unreachable");
  log.Verbosef("not shown at the error level");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      ::testing::MatchesRegex(
          R"(ERROR: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[wg/utun\] failed to send: network is unreachable
)"));
  // With no sink and the silent level, the call has nothing to write to and must simply return.
  Logger silent;
  silent.Errorf("dropped");
}

}  // namespace
}  // namespace holvane::wireguard
