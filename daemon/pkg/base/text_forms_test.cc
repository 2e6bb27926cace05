/*
 * Pins the exact texts that FormatDuration, FormatLocalTime and Quote give, as tables of inputs
 * and wanted outputs walked by one loop per test. The time test also depends on the process-wide
 * TZ variable, which it changes inside a scope of its own.
 */
#include "base/text_forms.h"

#include <gtest/gtest.h>
#include <time.h>

#include "testsupport/scoped_env.h"

namespace holvane {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesTheShortForm) {
  // 3723500ms is 3600 s + 120 s + 3.5 s, hence "1h2m3.5s"; 60s and 2h show that smaller units stay
  // as zeros below a larger one.
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},     {2ns, "2ns"},       {1500ns, "1.5\u00b5s"}, {300ms, "300ms"}, {1s, "1s"},
      {30s, "30s"},   {32s, "32s"},       {60s, "1m0s"},          {90s, "1m30s"},   {3723500ms, "1h2m3.5s"},
      {2h, "2h0m0s"}, {-1500ms, "-1.5s"}, {1001ms, "1.001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << want;
}

// Zones as POSIX rules, so that the test needs no zone database.
TEST(FormatLocalTime, WholeSecondsWithTheZoneOffset) {
  // POSIX gives the offset as what is added to local time to reach UTC, so the signs are reversed:
  // "CET-1" lies east and prints +01:00, "3:30" prints -03:30.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2025-01-31T17:04:05Z"},
      {"CET-1", "2025-01-31T18:04:05+01:00"},
      {"<-0330>3:30", "2025-01-31T13:34:05-03:30"},
  };
  {
    // This scope ends before the last tzset, which then reads TZ afresh; without that call later
    // tests could still run in the table's last zone.
    testsupport::ScopedEnv env;
    for (const auto& [zone, want] : cases) {
      env.Set("TZ", zone);
      ::tzset();
      EXPECT_EQ(FormatLocalTime(1738343045), want) << zone;
    }
  }
  ::tzset();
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
