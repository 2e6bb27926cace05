#include "base/text_forms.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesTheShortForm) {
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},     {2ns, "2ns"},       {1500ns, "1.5\u00b5s"}, {300ms, "300ms"}, {1s, "1s"},
      {30s, "30s"},   {32s, "32s"},       {60s, "1m0s"},          {90s, "1m30s"},   {3723500ms, "1h2m3.5s"},
      {2h, "2h0m0s"}, {-1500ms, "-1.5s"}, {1001ms, "1.001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << want;
}

TEST(Quote, EscapesAsPercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"utun", R"("utun")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff"
       "ok",
       R"("\xffok")"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},  // printable CJK stays as is
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"1.2.3.4:99999", R"("1.2.3.4:99999")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

}  // namespace
}  // namespace holvane
