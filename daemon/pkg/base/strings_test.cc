#include "base/strings.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"  laptop \t", "laptop"}, {"a b", "a b"}, {"\r\nx\r\n", "x"}, {"x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(ToLower, OnlyAsciiLetters) { EXPECT_EQ(ToLower("WARN: Ünï 9"), "warn: Ünï 9"); }

TEST(LowerFirstWord, LeavesAcronymsAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"Failed to connect", "failed to connect"}, {"SSL error", "SSL error"}, {"x", "x"}, {"", ""}, {"Ok", "ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LowerFirstWord(in), want) << in;
}

}  // namespace
}  // namespace holvane
