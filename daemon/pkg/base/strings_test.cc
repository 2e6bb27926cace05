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

}  // namespace
}  // namespace holvane
