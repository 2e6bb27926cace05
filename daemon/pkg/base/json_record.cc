/*
 * Reads the first JSON value of a text and reduces a parser exception to a message without tag or
 * input quote.
 */
#include "base/json_record.h"

#include <sstream>

namespace holvane::jsonrecord {

std::string ParserErrorText(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  size_t quote = text.find("; last read: '");
  if (quote != std::string::npos) {
    // Searching from the end skips a lookalike inside the quoted input. "A; last read: 'x';
    // expected ']'" becomes "A; expected ']'", as the + 1 steps over the closing apostrophe.
    size_t expected = text.rfind("'; expected ");
    text = expected != std::string::npos && expected > quote ? text.substr(0, quote) + text.substr(expected + 1)
                                                             : text.substr(0, quote);
  }
  return text;
}

Result<nlohmann::ordered_json> ParseFirstValue(std::string_view text) {
  // Reading from a stream parses one value and leaves the rest unread.
  std::istringstream in{std::string(text)};
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(ParserErrorText(e)));
  }
  return value;
}

}  // namespace holvane::jsonrecord
