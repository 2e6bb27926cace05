/*
 * Builds JSON replies and reads JSON requests for HTTP routes, with unusable input turned into an
 * empty value instead of an error, and supplies time stamps and random bytes.
 */
#include "testsupport/json_replies.h"

#include <openssl/rand.h>

#include <chrono>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/url.h"

namespace holvane::testsupport {

Reply JsonError(int status, const std::string& text) {
  return Reply::Json(status, EncodeJson(nlohmann::json{{"error", text}}).value());
}

Reply JsonReply(const nlohmann::ordered_json& body, int status) {
  return Reply::Json(status, EncodeJson(body).value());
}

std::optional<nlohmann::json> JsonObjectBody(const Request& req) {
  auto body = ParseJson(req.body);
  // An array or a bare number is valid JSON but is refused here, so callers can look up members
  // straight away.
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

std::string PathParam(const Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : Unescape(it->second, false).value_or("");
}

std::string TextMember(const nlohmann::json& body, const char* key) {
  // On a JSON value that is not an object, find gives end(), so the result is "" there too.
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string RandomBytes(size_t n) {
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return raw;
}

}  // namespace holvane::testsupport
