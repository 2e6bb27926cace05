// Bridge request and response lines: reading one request, writing one
// response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "holvane-desktop-bridge/methods.h"

namespace holvane::bridge {

struct Request {
  std::string id;      // "id"; absent or null gives ""
  std::string method;  // "method"; absent or null gives ""
  // "params" as it came, for the method table to judge; nothing when absent.
  std::optional<nlohmann::json> params;
};

struct Response {
  std::string id;     // left out when empty
  Value result;       // left out when null
  std::string error;  // left out when empty; never together with a result
};

// A failed request's response ("id" left out when empty).
Response errorResponse(std::string id, const Error& err);

// One request from one JSON object. Anything else (not JSON, not UTF-8,
// nesting beyond the bound, an array or scalar, text after the object, an
// "id" or "method" that is neither a string nor null) fails with
// kErrInvalidRequest. Other members are ignored.
Result<Request> ParseRequest(std::string_view text);

// The response as one line with its line feed: "id", "result", "error" in
// this order, each left out when empty; "<", ">" and "&" as they are. A
// result that JSON cannot hold (NaN) becomes an error line, so that the
// request is still answered.
std::string FormatResponse(const Response& r);

}  // namespace holvane::bridge
