// The bridge line protocol, the shell's side: request lines written to the
// child, response lines read back, and the child's standard output cut into
// lines as they arrive.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace holvane::desktop {

// Exact, case-sensitive: one of kAllowedBridgeMethods.
bool IsAllowedBridgeMethod(std::string_view method);

// `params` as a request line carries it: compact, the members of every
// object in ascending byte order of their names, only the quotation mark,
// the backslash and controls escaped, null kept.
Result<std::string> EncodeBridgeParams(const nlohmann::json& params);

// {"id":"<id>","method":"<method>","params":<params>} and a line feed.
std::string BridgeRequestLine(uint64_t id, std::string_view method, std::string_view paramsText);

// The call a response answers: its "id" is a string of one or more ASCII
// digits, after at most one "+" (leading zeros allowed), that fits 64 bits.
// Anything else answers no call.
std::optional<uint64_t> BridgeResponseId(const nlohmann::json& response);

// What a waiting call receives: the result (JSON null when there is none),
// or an error text.
using BridgeReply = std::variant<nlohmann::json, std::string>;

// A non-empty string "error" wins; otherwise the "result", or null.
BridgeReply BridgeResponseReply(const nlohmann::json& response);

// Cuts a child's standard output into lines as they are delivered: up to
// and including the next line feed, else (when what has arrived holds no
// line feed) up to and including a carriage return, and the rest when the
// output ends. A piece longer than kMaxPendingStdoutBytes without either
// is handed on as it is, so nothing grows without bound.
class StdoutLines {
 public:
  std::vector<std::string> Push(std::string_view bytes);
  // The rest, once the output has ended.
  std::optional<std::string> Finish();

 private:
  std::string pending_;
};

// The reader's buffer: lines are appended until the whole buffer parses as
// exactly one JSON value (so a value that arrives in pieces is completed by
// what follows). A buffer that can no longer become a value (it fails
// before its end: a line of garbage) or that holds more than
// kMaxPendingStdoutBytes is emptied.
class ResponseBuffer {
 public:
  // The value, when the buffer now holds one (the buffer is then empty).
  std::optional<nlohmann::json> Add(std::string_view line);
  size_t Size() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

}  // namespace holvane::desktop
