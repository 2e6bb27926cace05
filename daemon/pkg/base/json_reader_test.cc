/*
 * Checks from the outside which texts the parse functions take, how deep they may nest and that
 * failures do not repeat the input. Parsed values are compared through dump(), which shows member
 * order as well.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace holvane {
namespace {

TEST(ParseJson, TakesOneRfcText) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,"x"]})", true},
      {" \t\r\n{} \n", true},
      {"5", true},
      {R"("\u00e4")", true},
      {"", false},
      {"{} {}", false},  // text after the value
      {"{}x", false},
      {"[1,]", false},
      {"01", false},         // leading zero
      {"\"\xff\"", false},   // not UTF-8
      {"\"a\x01\"", false},  // raw control character
      {"{'a':1}", false},
      {"[", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(ParseJson(text).has_value(), ok) << text;
}

TEST(ParseJson, BoundsTheNesting) {
  // The limit is inclusive: 10000 nested arrays pass, and the extra pair below makes 10001 and
  // fails.
  std::string atLimit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(atLimit));
  std::string beyond = "[" + atLimit + "]";
  auto r = ParseJson(beyond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exceeded max depth");
  // Brackets inside strings do not count, escaped quotes do not end them.
  std::string inString = "[\"\\\"" + std::string(2 * kMaxJsonDepth, '[') + "\"]";
  EXPECT_TRUE(ParseJson(inString));
  // A megabyte of "[" is refused without parsing it.
  EXPECT_EQ(ParseJson(std::string(1 << 20, '[')).error().Text(), "exceeded max depth");
}

TEST(ParseJson, FaultTextHasNoLibraryTagAndNoQuote) {
  auto r = ParseJson("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("parse error", 0), 0u) << r.error().Text();
  // The string is never closed, so the token the parser would quote as last read contains
  // "secret".
  r = ParseJson(R"({"token":"secret)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
}

TEST(ParseFirstJsonValue, IgnoresWhatFollowsAndNeverQuotesTheInput) {
  EXPECT_EQ(ParseFirstJsonValue(R"( {"a":1} trailing garbage)").value().dump(), R"({"a":1})");
  EXPECT_EQ(ParseFirstJsonValue("[1]\n[2]").value().dump(), "[1]");
  // The keys are out of alphabetical order, so a sorting container would give a different dump.
  EXPECT_EQ(ParseFirstJsonValue("{\"b\":2,\"a\":1}").value().dump(), R"({"b":2,"a":1})");
  EXPECT_EQ(ParseFirstJsonValue(std::string(kMaxJsonDepth + 1, '[')).error().Text(), "exceeded max depth");
  // Empty and blank texts have to fail too, not yield null.
  for (std::string bad : {"", "   ", "secret-token", R"({"a":"secret)"}) {
    auto r = ParseFirstJsonValue(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("json.exception"), std::string::npos) << r.error().Text();
  }
}

TEST(ParseOrderedJson, KeepsMemberOrderAndTakesOneValueOnly) {
  EXPECT_EQ(ParseOrderedJson("{\"b\":2,\"a\":1}\n").value().dump(), R"({"b":2,"a":1})");
  // A second value is an error here, while ParseFirstJsonValue would return the first and stop.
  auto r = ParseOrderedJson(R"({"a":1} {"b":"secret"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace holvane
