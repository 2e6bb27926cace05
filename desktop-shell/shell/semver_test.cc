/*
 * Checks parsing, printing and ordering of versions, mostly through tables of texts. The first
 * test also ties the parser to the application's own version as BuildAppContext reports it.
 */
#include "shell/semver.h"

#include <gtest/gtest.h>

#include "shell/app_context.h"

namespace holvane::desktop {
namespace {

TEST(Semver, ParsesTheApplicationVersion) {
  auto v = ParseSemver("0.1.0-beta.10");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "10"}));
  EXPECT_EQ(v->build, "");
  EXPECT_EQ(v->Text(), "0.1.0-beta.10");

  auto context = BuildAppContext();
  ASSERT_TRUE(context) << context.error().Text();
  // The expected version is written out, so this line has to change whenever the application's
  // version does.
  EXPECT_EQ(context->package.version.Text(), "0.1.0-beta.10");
}

TEST(Semver, RefusesWhatIsNoVersion) {
  // Among these are empty identifiers ("1.2.3-", "beta..1", "1.2.3+"), leading zeros, stray spaces
  // and a patch number beyond 64 bits.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-beta..1", "1.2.3-01", "1.2.3+",
        "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(ParseSemver(text)) << text;
  }
  // The edges that are still valid: a lone "0" as identifier, a dash inside an identifier, and
  // leading zeros in the build part, where they are allowed.
  for (const char* text : {"0.0.0", "1.2.3-0", "1.2.3-alpha-1.x", "1.2.3+build.007", "1.2.3-rc.1+sha.5"}) {
    EXPECT_TRUE(ParseSemver(text)) << text;
  }
}

TEST(Semver, PrecedenceOrdersPreReleasesBelowTheirRelease) {
  // Each is below the next.
  const char* ordered[] = {"0.1.0-alpha",   "0.1.0-alpha.1", "0.1.0-alpha.beta",
                           "0.1.0-beta",    "0.1.0-beta.2",  "0.1.0-beta.9",
                           "0.1.0-beta.10", "0.1.0-beta.11", "0.1.0-rc.1",
                           "0.1.0",         "0.1.1-beta.1",  "0.1.1",
                           "0.2.0",         "1.0.0-0",       "1.0.0",
                           "2.0.0",         "10.0.0"};
  // Neighbours are compared in both directions, so an ordering that is right one way but not
  // mirrored fails as well.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = ParseSemver(ordered[i]), b = ParseSemver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_TRUE(ComparePrecedence(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(ComparePrecedence(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  auto withBuild = ParseSemver("0.1.0-beta.10+abc"), plain = ParseSemver("0.1.0-beta.10");
  EXPECT_TRUE(ComparePrecedence(*withBuild, *plain) == 0);
}

}  // namespace
}  // namespace holvane::desktop
