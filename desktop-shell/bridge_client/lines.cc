/*
 * Turns calls into request lines and a child's raw output back into replies. Output passes through
 * two stages: StdoutLines cuts the bytes into pieces, and ResponseBuffer joins pieces until they
 * form one JSON value. BridgeResponseId then names the call that value answers, and
 * BridgeResponseReply picks what the call receives. Both stages keep unfinished text between
 * calls, so one output stream needs its own pair, fed in order.
 */
#include "bridge_client/lines.h"

#include <algorithm>
#include <limits>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "bridge_client/constants.h"

namespace holvane::desktop {

namespace {

using nlohmann::json;

// Records where a parse failed, and nothing else.
struct ErrorPosition : nlohmann::json_sax<json> {
  size_t position = 0;
  // This and the handlers below return true so that the parse runs on until it ends or fails.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const std::string&) override { return true; }
  bool string(std::string&) override { return true; }
  bool binary(json::binary_t&) override { return true; }
  bool start_object(size_t) override { return true; }
  bool key(std::string&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

// True when `text` fails only because it ends too soon: more bytes could
// still make it one value. The parser reports such a failure one past the
// last byte.
bool endsTooSoon(std::string_view text) {
  ErrorPosition sax;
  if (json::sax_parse(text, &sax)) return false;  // whole, but refused (too deep)
  // For the four bytes {"a" the position is 5, so more may follow; for oops it is 1, and no
  // further bytes can help.
  return sax.position > text.size();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsAllowedBridgeMethod(std::string_view method) { return bridgeproto::IsBridgeMethod(method); }

Result<std::string> EncodeBridgeParams(const nlohmann::json& params) { return EncodeJsonRequiredEscapes(params); }

std::string BridgeRequestLine(uint64_t id, std::string_view method, std::string_view paramsText) {
  std::string line = R"({"id":")" + std::to_string(id) + R"(","method":)";
  // The method is escaped here, but paramsText is inserted as it stands: it must already be
  // compact JSON, as a raw line feed would split the request.
  AppendJsonString(line, method, HtmlChars::kLiteral);
  line += R"(,"params":)";
  line += paramsText;
  line += "}\n";
  return line;
}

std::optional<uint64_t> BridgeResponseId(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto id = response.find("id");
  if (id == response.end() || !id->is_string()) return std::nullopt;
  std::string_view text = id->get_ref<const std::string&>();
  // One sign at most is removed: "+1" becomes "1", while "++1" keeps a plus and fails the digit
  // test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // The test for empty is needed because all_of holds for an empty range, which would let "" and
  // "+" through as 0.
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, as unsigned overflow would wrap to another call's id.
    // 18446744073709551615 still passes; with a last digit of 6 it is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

BridgeReply BridgeResponseReply(const nlohmann::json& response) {
  auto error = response.find("error");
  if (error != response.end() && error->is_string() && !error->get_ref<const std::string&>().empty()) {
    return error->get<std::string>();
  }
  auto result = response.find("result");
  // A missing result and a null one look the same to the caller.
  return result != response.end() ? *result : json(nullptr);
}

std::vector<std::string> StdoutLines::Push(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    std::string_view rest = std::string_view(pending_).substr(start);
    size_t end = rest.find('\n');
    // Carriage returns count only when no line feed is left: "a\rb\n" stays one line, but "a\rb"
    // gives "a\r" and keeps "b".
    if (end == std::string_view::npos) end = rest.find('\r');
    if (end == std::string_view::npos) {
      if (rest.size() > kMaxPendingStdoutBytes) {
        lines.emplace_back(rest);
        start = pending_.size();
      }
      break;
    }
    lines.emplace_back(rest.substr(0, end + 1));
    start += end + 1;
  }
  // Erased once, after the loop, because rest points into pending_; the lines are copies.
  pending_.erase(0, start);
  return lines;
}

std::optional<std::string> StdoutLines::Finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

std::optional<nlohmann::json> ResponseBuffer::Add(std::string_view line) {
  buffer_.append(line);
  if (auto value = ParseJson(buffer_)) {
    buffer_.clear();
    return std::move(*value);
  }
  // Dropping hopeless text at once keeps a line of garbage from spoiling the response after it.
  if (buffer_.size() > kMaxPendingStdoutBytes || !endsTooSoon(buffer_)) buffer_.clear();
  return std::nullopt;
}

}  // namespace holvane::desktop
