/*
 * Sends the bridge's HTTP calls and turns their replies into results. authedJSON goes through
 * apiWithAccount, which obtains an access token and calls api; a 401 leads to one trade of the
 * stored device credential and one repeat. The reply text is then parsed and copied into the
 * bridge's own value type. A refusal keeps its HTTP status inside the error, and the retry depends
 * on that. The path helpers clean and escape ids before they become part of a URL.
 */
#include "holvane-desktop-bridge/api.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "holvane-desktop-bridge/credential_store.h"
#include "holvane-desktop-bridge/params.h"
#include "holvane-desktop-bridge/tokens.h"
#include "httpclient/status_text.h"

namespace holvane::bridge {

const Error kErrServiceUnavailable = Error::Named("service unavailable");
const Error kErrNotAuthenticated = Error::Named("not authenticated");
const Error kErrInvalidID = Error::Named("invalid id");

// True when no credential is stored or the server refused it with 401. Other failures of a trade,
// such as an unreachable server, say nothing about the account, and apiWithAccount passes them on
// unchanged.
bool nothingToTrade(const Error& err) { return err.Is(kErrCredentialNotFound) || isHTTPStatus(err, 401); }

// Removes all trailing slashes, so that a base ending in "//" joined with "/api/me" has a single
// slash between them. The result is a view into the argument and must not outlive it.
std::string_view trimBaseURL(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return baseURL;
}

// The members arrive in alphabetical order (the map holds them so).
// Recurses no deeper than the reader's nesting bound.
Value replyValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Value out = Value::object();
      // The keys arrive sorted and unique: append without the ordered
      // map's look-up of each key, which would make a large object slow.
      auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), replyValue(it.value()));
      return out;
    }
    case nlohmann::json::value_t::array: {
      Value out = Value::array();
      auto& items = out.get_ref<Value::array_t&>();
      items.reserve(v.size());
      for (const auto& item : v) items.push_back(replyValue(item));
      return out;
    }
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers become doubles as well, so those beyond 2^53 are rounded: 9007199254740993 turns
      // into 9007199254740992.
      return v.get<double>();
    default:
      return nullptr;
  }
}

// Returns one text per key, in the order of `keys`. A missing or null member gives "", while a
// member of another type, or a body that is no JSON object, gives nullopt: for the keys a and b,
// {"a":"x"} yields "x" and "", but {"a":5} yields nullopt.
std::optional<std::vector<std::string>> replyTexts(std::string_view body, std::initializer_list<const char*> keys) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const char* key : keys) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) {
      out.emplace_back();
    } else if (it->is_string()) {
      out.push_back(it->get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Error NewHTTPStatusError(int status, std::string message) {
  // A copy is needed because the text is used twice below, and the order in which the arguments
  // are evaluated is not fixed.
  std::string text = message;
  return Error::WithDetail(std::move(text), HTTPStatusError{status, std::move(message)});
}

bool isHTTPStatus(const Error& err, int status) {
  const auto* refusal = err.As<HTTPStatusError>();
  return refusal != nullptr && refusal->status == status;
}

// A single attempt without a retry. An empty token leaves the Authorization header out, and the
// body of a 2xx reply is returned as received, not yet parsed.
Result<std::string> api(Bridge& b, std::string_view method, std::string_view baseURL, std::string_view path,
                        std::string_view token, const std::optional<nlohmann::json>& body) {
  std::shared_ptr<const httpclient::Body> payload;
  if (body) {
    auto encoded = EncodeJson(*body);
    if (!encoded) return Fail(encoded.error());
    payload = httpclient::BytesBody(std::move(*encoded));
  }

  // The client has the same limit of its own; this one also covers the
  // steps around the transfer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHTTPTimeout);
  CancelOnExit cancelOnExit(cancel);

  auto req =
      httpclient::NewRequest(std::string(method), std::string(trimBaseURL(baseURL)) + std::string(path), payload);
  if (!req) return Fail(req.error());
  if (!token.empty()) req->headers.Set("Authorization", "Bearer " + std::string(token));
  if (body) req->headers.Set("Content-Type", "application/json");

  auto reply = b.http.Do(ctx, *req, kMaxReplyBytes);
  if (!reply) {
    // A reply that broke off is the server's own failure, told as it is.
    if (reply.error().As<httpclient::FailedAfterHeader>() != nullptr) return Fail(reply.error());
    return Fail(kErrServiceUnavailable);
  }
  if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);

  std::string message = httpclient::RefusalText(reply->status, reply->body);
  // If there is no text for a 502, the message becomes "request failed (502)", so the error is
  // never blank.
  if (message.empty()) message = fmt::format("request failed ({})", reply->status);
  return Fail(NewHTTPStatusError(reply->status, std::move(message)));
}

Result<AccountReply> apiWithAccount(Bridge& b, std::string_view method, std::string_view baseURL, std::string_view path,
                                    const std::optional<nlohmann::json>& body) {
  std::string tok;
  if (auto stored = token(b)) {
    tok = std::move(*stored);
  } else {
    auto traded = exchangeStoredDeviceCredential(b);
    // With nothing to trade the caller learns that nobody is signed in, not that a credential was
    // missing or refused.
    if (!traded) return Fail(nothingToTrade(traded.error()) ? kErrNotAuthenticated : traded.error());
    tok = std::move(*traded);
  }

  auto first = api(b, method, baseURL, path, tok, body);
  if (first) return AccountReply{std::move(*first), std::move(tok)};
  // Only a 401 is worth a new token. After other failures the server may already have acted, and
  // repeating a POST could do its work twice.
  if (!isHTTPStatus(first.error(), 401)) return Fail(first.error());

  auto traded = exchangeStoredDeviceCredential(b);
  // With nothing to trade, the server's own refusal of the call is returned instead of the trade's
  // error.
  if (!traded) return Fail(nothingToTrade(traded.error()) ? first.error() : traded.error());
  // The last attempt: another 401 is returned as it is, so a server that keeps refusing cannot
  // cause a loop.
  auto second = api(b, method, baseURL, path, *traded, body);
  if (!second) return Fail(second.error());
  return AccountReply{std::move(*second), std::move(*traded)};
}

Result<Value> authedJSON(Bridge& b, std::string_view method, std::string_view baseURL, std::string_view path,
                         const std::optional<nlohmann::json>& body) {
  auto reply = apiWithAccount(b, method, baseURL, path, body);
  if (!reply) return Fail(reply.error());
  // An empty body is not valid JSON, so a reply without content becomes a null result here instead
  // of a parse error.
  if (reply->body.empty()) return Value();
  auto decoded = ParseJson(reply->body);
  if (!decoded) return Fail(decoded.error());
  return replyValue(*decoded);
}

Result<std::string> idSegment(std::string_view id) {
  std::string cleaned = pathSegment(id);
  // Checked after pathSegment's deletions, since "/../" only then turns into "..". Dots are
  // unreserved, so PercentEncode would leave them and the segment could climb out of its path. An
  // empty id passes.
  if (cleaned == "." || cleaned == "..") return Fail(kErrInvalidID);
  return PercentEncode(cleaned);
}

Result<std::string> fillPath(std::string_view pattern, const Params& p) {
  std::string out;
  for (;;) {
    size_t open = pattern.find('{');
    size_t close = pattern.find('}', open);
    // Without a "{" `open` is npos, the search for "}" then finds nothing either, and the rest of
    // the pattern is copied literally.
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(0, open));
    auto segment = idSegment(stringParam(p, pattern.substr(open + 1, close - open - 1)));
    if (!segment) return Fail(segment.error());
    out += *segment;
    // Drops the part already handled, so inserted ids are not scanned for placeholders. With
    // room_id "R1" and message_id "m/1?x#y", "/api/rooms/{room_id}/messages/{message_id}" becomes
    // "/api/rooms/R1/messages/m1xy".
    pattern.remove_prefix(close + 1);
  }
  out.append(pattern);
  return out;
}

Result<std::string> messagesPath(std::string_view roomID, std::string_view before, int64_t limit) {
  auto room = idSegment(roomID);
  if (!room) return Fail(room.error());
  std::string path = "/api/rooms/" + *room + "/messages";
  QueryValues query;  // encoded with its keys sorted: "before" first
  if (!before.empty()) query.Set("before", std::string(before));
  if (limit > 0) query.Set("limit", std::to_string(limit));
  // The "?" is added only when a parameter is set: "a b" with 20 gives "?before=a+b&limit=20",
  // while an empty `before` with limit 0 gives the bare path.
  if (std::string q = query.Encode(); !q.empty()) path += "?" + q;
  return path;
}

}  // namespace holvane::bridge
