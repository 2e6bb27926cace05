#include "base/json_reader.h"

#include <sstream>

namespace holvane {

namespace {

// True when the arrays and objects of `text` nest deeper than `limit`. For
// valid JSON the count is exact; for anything else the parser decides.
bool nestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return false;
}

// "syntax error while parsing value - invalid literal; last read: 'x'"
// without the library's "[json.exception.parse_error.101] " tag.
std::string parserText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (size_t tag = text.find("] "); !text.empty() && text[0] == '[' && tag != std::string_view::npos) {
    text.remove_prefix(tag + 2);
  }
  return std::string(text);
}

}  // namespace

std::string UnquotedJsonError(const nlohmann::json::exception& e) {
  std::string text = parserText(e);
  size_t quote = text.find("; last read: '");
  if (quote != std::string::npos) {
    size_t expected = text.rfind("'; expected ");
    text = expected != std::string::npos && expected > quote ? text.substr(0, quote) + text.substr(expected + 1)
                                                             : text.substr(0, quote);
  }
  return text;
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  if (nestsDeeperThan(text, kMaxJsonDepth)) return Fail(Error("exceeded max depth"));
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(UnquotedJsonError(e)));
  }
}

Result<nlohmann::ordered_json> ParseFirstJsonValue(std::string_view text) {
  if (nestsDeeperThan(text, kMaxJsonDepth)) return Fail(Error("exceeded max depth"));
  // Reading from a stream parses one value and leaves the rest unread.
  std::istringstream in{std::string(text)};
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(UnquotedJsonError(e)));
  }
  return value;
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  if (nestsDeeperThan(text, kMaxJsonDepth)) return Fail(Error("exceeded max depth"));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(UnquotedJsonError(e)));
  }
}

}  // namespace holvane
