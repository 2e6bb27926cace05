/*
 * Checks the exact text that EncodeJson and EncodeJsonRequiredEscapes give for key order,
 * escaping, broken UTF-8 and number forms. The first test runs a table of values; the later ones
 * pin down what a sorted map, the HTML option or the second encoder changes, then that NaN gives
 * an error and that the output parses again. The tests share no state.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace holvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(EncodeJson, FixedForm) {
  struct Case {
    const char* name;
    ordered_json value;
    std::string want;
  };
  const Case cases[] = {
      {"member order kept", ordered_json{{"ts", 1}, {"level", "info"}, {"msg", "x"}},
       R"({"ts":1,"level":"info","msg":"x"})"},
      {"html characters", ordered_json("<a>&"), R"("\u003ca\u003e\u0026")"},
      {"separators", ordered_json("a\u2028b\u2029"), R"("a\u2028b\u2029")"},
      {"controls", ordered_json(std::string("\n\t\r\x01\"\\", 6)), R"("\n\t\r\u0001\"\\")"},
      {"one replacement per invalid byte", ordered_json(std::string("a\xe4\xb8")), R"("a\ufffd\ufffd")"},
      {"stray continuation byte", ordered_json(std::string("\x80z")), R"("\ufffdz")"},
      {"valid multibyte kept", ordered_json("\xe4\xb8\xad"), "\"\xe4\xb8\xad\""},
      {"integers", ordered_json::array({0, -1, 18446744073709551615ull}), "[0,-1,18446744073709551615]"},
      {"floats shortest", ordered_json::array({1.5, 0.1, 100.0, -45.0}), "[1.5,0.1,100,-45]"},
      {"tiny float exponent", ordered_json(1e-7), "1e-7"},
      {"huge float exponent", ordered_json(1e21), "1e+21"},
      {"empty containers", ordered_json{{"a", ordered_json::array()}, {"o", ordered_json::object()}},
       R"({"a":[],"o":{}})"},
      {"null and bools", ordered_json::array({nullptr, true, false}), "[null,true,false]"},
  };
  for (const auto& c : cases) {
    auto got = EncodeJson(c.value);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EncodeJson, SortedMapsComeOutAlphabetically) {
  // nlohmann::json sorts its object keys, so the order written here is lost before encoding.
  json body = {{"public_key", "k"}, {"device_name", "pc"}, {"access_token", "t"}};
  EXPECT_EQ(EncodeJson(body).value(), R"({"access_token":"t","device_name":"pc","public_key":"k"})");
}

TEST(EncodeJson, LiteralHtmlCharsKeepEveryOtherRule) {
  ordered_json v = {{"k<>&", std::string("<a>&\u2028\xe4\xb8\"")}};
  EXPECT_EQ(EncodeJson(v, HtmlChars::kLiteral).value(), R"({"k<>&":"<a>&\u2028\ufffd\ufffd\""})");
  EXPECT_EQ(EncodeJson(v).value(), R"({"k\u003c\u003e\u0026":"\u003ca\u003e\u0026\u2028\ufffd\ufffd\""})");
}

TEST(EncodeJson, RequiredEscapesOnly) {
  json v = {{"b", 1}, {"a<", {{"z", std::string("<a>&\u2028\u2029\x7f\"\\\n\x1f\xe4\xb8")}, {"y", nullptr}}}};
  // The wanted text is an ordinary literal: U+2028, U+2029 and 7f must come out as raw characters,
  // not as escapes.
  EXPECT_EQ(EncodeJsonRequiredEscapes(v).value(),
            "{\"a<\":{\"y\":null,\"z\":\"<a>&\u2028\u2029\x7f\\\"\\\\\\n\\u001f\\ufffd\\ufffd\"},\"b\":1}");
}

TEST(EncodeJson, NanIsAnError) { EXPECT_FALSE(EncodeJson(ordered_json(std::nan("")))); }

TEST(EncodeJson, OutputParsesBack) {
  // The byte ff cannot occur in UTF-8 and comes back as U+FFFD (ef bf bd), while U+2028 survives
  // its escape.
  ordered_json v = {{"k", "\xff<\xe2\x80\xa8>"}};
  auto text = EncodeJson(v).value();
  auto back = json::parse(text);
  EXPECT_EQ(back["k"].get<std::string>(), "\xef\xbf\xbd<\xe2\x80\xa8>");
}

}  // namespace
}  // namespace holvane
