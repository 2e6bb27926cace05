/*
 * Checks the text that passes between the client and the bridge, in both directions. Going out,
 * EncodeBridgeParams turns params into JSON text and BridgeRequestLine wraps that text in one
 * request line. Coming back, StdoutLines cuts raw output into lines, ResponseBuffer joins lines
 * until they make one JSON value, and BridgeResponseId and BridgeResponseReply read the id and the
 * outcome from it. The two classes keep state between calls, so the order of calls in their tests
 * matters.
 */
#include "bridge_client/lines.h"

#include <gtest/gtest.h>

#include "bridge_client/constants.h"

namespace holvane::desktop {
namespace {

using nlohmann::json;

TEST(BridgeRequestLine, WritesParamsCompactSortedAndBarelyEscaped) {
  struct Case {
    json params;
    std::string text;
  };
  // Keys come out in byte order at each depth, so "B" (0x42) precedes "z" (0x7a). Quotes,
  // backslashes and control characters below 0x20 are escaped; 0x7f, U+2028, angle brackets and
  // Chinese text pass through as they are.
  const Case cases[] = {
      {json::object(), "{}"},
      {nullptr, "null"},
      {{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {{{"z", {{"y", 1}, {"x", json::array({{{"b", true}, {"a", nullptr}}})}}}, {"B", "upper first"}},
       R"({"B":"upper first","z":{"x":[{"a":null,"b":true}],"y":1}})"},
      {{{"content", "a\u2028b\u2029c <b>&amp;</b> 你好"}}, "{\"content\":\"a\u2028b\u2029c <b>&amp;</b> 你好\"}"},
      {{{"content", std::string("\x01\x1f\n\r\t\"\\\x7f", 8)}},
       R"({"content":"\u0001\u001f\n\r\t\"\\)"
       "\x7f"
       R"("})"},
      {{{"limit", 50}, {"threshold_dbfs", -45.5}, {"big", 18446744073709551615ull}},
       R"({"big":18446744073709551615,"limit":50,"threshold_dbfs":-45.5})"},
      {json::array({1, "x", json::array()}), R"([1,"x",[]])"},
      {"text", R"("text")"},
  };
  for (const auto& c : cases) {
    auto text = EncodeBridgeParams(c.params);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text) << c.params.dump();
  }
  EXPECT_EQ(BridgeRequestLine(3, "auth.status", "{}"), "{\"id\":\"3\",\"method\":\"auth.status\",\"params\":{}}\n");
  EXPECT_EQ(BridgeRequestLine(18446744073709551615ull, "voice.ptt", R"({"pressed":true})"),
            "{\"id\":\"18446744073709551615\",\"method\":\"voice.ptt\",\"params\":{\"pressed\":true}}\n");
}

TEST(BridgeResponse, IdsAreDecimalStringsThatFit64Bits) {
  struct Case {
    json id;
    std::optional<uint64_t> want;
  };
  // A leading plus and leading zeros are accepted, so "+007" is 7. The upper limit is exact: 2^64
  // - 1 parses, while one more gives nothing instead of wrapping round to 0. Numbers are refused
  // even when whole, because only text counts as an id.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"+007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-7", std::nullopt},
      {"7.0", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"0x7", std::nullopt},
      {"\u0667", std::nullopt},  // an Arabic-Indic seven
      {7, std::nullopt},
      {7.0, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({"7"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BridgeResponseId(json{{"id", c.id}}), c.want) << c.id.dump();
  EXPECT_EQ(BridgeResponseId(json{{"result", 1}}), std::nullopt);
  EXPECT_EQ(BridgeResponseId(json::array({"7"})), std::nullopt);
  EXPECT_EQ(BridgeResponseId(json("7")), std::nullopt);
}

TEST(BridgeResponse, ANonEmptyErrorWinsElseTheResultElseNull) {
  auto reply = [](json response) { return BridgeResponseReply(response); };
  EXPECT_EQ(reply({{"id", "5"}, {"error", ""}, {"result", {{"a", 1}}}}), BridgeReply(json{{"a", 1}}));
  EXPECT_EQ(reply({{"id", "5"}}), BridgeReply(json(nullptr)));
  EXPECT_EQ(reply({{"id", "5"}, {"result", nullptr}}), BridgeReply(json(nullptr)));
  // The type tells the outcomes apart: a std::string holds the error and a json holds the result,
  // so a result that is itself text cannot be taken for an error.
  EXPECT_EQ(reply({{"id", "5"}, {"error", "nope"}, {"result", 1}}), BridgeReply(std::string("nope")));
  EXPECT_EQ(reply({{"id", "5"}, {"error", json::object()}, {"result", 2}}), BridgeReply(json(2)));
  EXPECT_EQ(reply({{"id", "5"}, {"error", nullptr}}), BridgeReply(json(nullptr)));
}

TEST(StdoutLines, CutsAtLineFeedsElseCarriageReturnsAndGivesTheRestAtTheEnd) {
  StdoutLines lines;
  EXPECT_EQ(lines.Push("{\"id\":\"1\","), std::vector<std::string>{});
  EXPECT_EQ(lines.Push("\"result\":1}\n{\"id\":\"2\"}\n{\"id"),
            (std::vector<std::string>{"{\"id\":\"1\",\"result\":1}\n", "{\"id\":\"2\"}\n"}));
  EXPECT_EQ(lines.Push("\":\"3\"}\r\n"), std::vector<std::string>{"{\"id\":\"3\"}\r\n"});
  // No line feed yet, but a carriage return: up to it.
  EXPECT_EQ(lines.Push("a\rb"), std::vector<std::string>{"a\r"});
  // The b left from the push before comes first. With a line feed present the carriage return is
  // ordinary content, so everything up to the line feed is one line and only e stays pending.
  EXPECT_EQ(lines.Push("c\rd\ne"), (std::vector<std::string>{"bc\rd\n"}));
  EXPECT_EQ(lines.Finish(), std::optional<std::string>("e"));
  EXPECT_EQ(lines.Finish(), std::nullopt);

  StdoutLines long_;
  std::string piece(kMaxPendingStdoutBytes, 'x');
  EXPECT_EQ(long_.Push(piece), std::vector<std::string>{});
  // At exactly the bound the text is still held; one byte more hands all of it out as one line,
  // with nothing left for Finish.
  auto out = long_.Push("y");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), kMaxPendingStdoutBytes + 1);
  EXPECT_EQ(long_.Finish(), std::nullopt);
}

TEST(ResponseBuffer, CompletesValuesInPiecesAndDropsWhatCannotBecomeOne) {
  ResponseBuffer buffer;
  EXPECT_EQ(buffer.Add("{\"id\":\"1\",\n"), std::nullopt);
  EXPECT_EQ(buffer.Add("\"result\":[1,\r"), std::nullopt);
  // The line breaks fall between tokens, where JSON allows whitespace, so the three pieces parse
  // once joined.
  EXPECT_EQ(buffer.Add("2]}\n"), std::optional<json>(json{{"id", "1"}, {"result", {1, 2}}}));
  EXPECT_EQ(buffer.Size(), 0u);

  // A line of garbage can never become a value: the next line stands alone.
  EXPECT_EQ(buffer.Add("warning: something\n"), std::nullopt);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Add("{\"id\":\"2\"}\n"), std::optional<json>(json{{"id", "2"}}));
  EXPECT_EQ(buffer.Add("{\"id\":\"3\"}{\"id\":\"4\"}\n"), std::nullopt);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Add("\n"), std::nullopt);
  EXPECT_EQ(buffer.Add("{\"id\":\"5\"}\n"), std::optional<json>(json{{"id", "5"}}));

  // An unfinished value is kept until it passes the bound.
  std::string open = "{\"id\":\"6\",\"result\":\"" + std::string(kMaxPendingStdoutBytes - 100, 'x');
  // The opening text is 20 bytes, so this value is 80 below the bound and is kept whole; the next
  // 200 take it to 120 above, and everything pending is dropped.
  EXPECT_EQ(buffer.Add(open), std::nullopt);
  EXPECT_EQ(buffer.Size(), open.size());
  EXPECT_EQ(buffer.Add(std::string(200, 'x')), std::nullopt);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Add("{\"id\":\"7\"}\n"), std::optional<json>(json{{"id", "7"}}));

  // Too deep to take, though whole: dropped.
  EXPECT_EQ(buffer.Add(std::string(20000, '[') + std::string(20000, ']') + "\n"), std::nullopt);
  EXPECT_EQ(buffer.Size(), 0u);
}

}  // namespace
}  // namespace holvane::desktop
