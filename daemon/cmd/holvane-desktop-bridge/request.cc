/*
 * Turns the text of one request into a Request, and a Response back into one line. Parsing is
 * strict about the outer object, the id and the method, but passes the parameters on unjudged, so
 * that a later refusal can still carry the id.
 */
#include "holvane-desktop-bridge/request.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "holvane-desktop-bridge/errors.h"

namespace holvane::bridge {

namespace {

// A string member, "" when absent or null; false for any other type.
bool textMember(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<Request> ParseRequest(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return Fail(kErrInvalidRequest);
  Request req;
  if (!textMember(*parsed, "id", req.id) || !textMember(*parsed, "method", req.method)) {
    return Fail(kErrInvalidRequest);
  }
  // A "params" of null is stored as a JSON null, distinct from an absent one.
  if (auto it = parsed->find("params"); it != parsed->end()) req.params = std::move(*it);
  return req;
}

Response errorResponse(std::string id, const Error& err) {
  Response r;
  r.id = std::move(id);
  r.error = err.Text();
  return r;
}

std::string FormatResponse(const Response& r) {
  std::string result, error = r.error;
  // An error wins over a result. Encoding comes before any of the line is built, so a failure can
  // still turn the answer into an error.
  if (!r.result.is_null() && error.empty()) {
    auto encoded = EncodeJson(r.result, HtmlChars::kLiteral);
    if (encoded) {
      result = std::move(*encoded);
    } else {
      error = encoded.error().Text();
    }
  }
  std::string line = "{";
  auto member = [&](std::string_view key) {
    // Longer than "{" means that a member is already there and needs a comma after it.
    if (line.size() > 1) line += ',';
    AppendJsonString(line, key);
    line += ':';
  };
  if (!r.id.empty()) {
    member("id");
    AppendJsonString(line, r.id, HtmlChars::kLiteral);
  }
  // Encoded JSON is never empty: even an empty string gives two quotes and is written.
  if (!result.empty()) {
    member("result");
    line += result;
  }
  if (!error.empty()) {
    member("error");
    AppendJsonString(line, error, HtmlChars::kLiteral);
  }
  line += "}\n";
  return line;
}

}  // namespace holvane::bridge
