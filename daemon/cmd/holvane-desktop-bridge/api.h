// JSON calls to the control plane and the service API.
//
// api makes one HTTPS request: the body written in the bridge's one JSON
// form, a bearer only when given, 15 s in all, at most kMaxReplyBytes of the
// reply kept, and every refusal as an HTTPStatusError. apiWithAccount and
// authedJSON make the call for the signed-in account: the stored access
// token, traded for a fresh one from the device token when there is none or
// the server answers 401, and the call repeated once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/methods.h"

namespace holvane::bridge {

// Reply bodies beyond this are not read: a longer JSON reply then fails to
// decode. The service's lists are paged well below it.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// No reply at all: no connection, name lookup, TLS, or the time limit
// before the reply's header. The cause is dropped; it names hosts and
// library details the desktop application cannot act on.
extern const Error kErrServiceUnavailable;  // "service unavailable"
// No access token and no usable device token, or the device token refused.
extern const Error kErrNotAuthenticated;  // "not authenticated"
// An id that would be a dot segment in a URL path.
extern const Error kErrInvalidID;  // "invalid id"

// A refusal by a server: a reply outside 200 to 299. The error's text is
// `message` alone: the reply's "error" text, else the reason phrase, else
// "request failed (<status>)" so that a refusal never reads as success.
struct HTTPStatusError {
  int status = 0;
  std::string message;
};

Error NewHTTPStatusError(int status, std::string message);

// True when `err` is, or wraps, an HTTPStatusError with this status.
bool isHTTPStatus(const Error& err, int status);

// A device-token trade that had nothing usable to trade: no device token
// (kErrCredentialNotFound), or the control plane refused it with 401.
bool nothingToTrade(const Error& err);

// A configured base URL without its trailing "/"s, as every call and every
// link the bridge builds from it uses it.
std::string_view trimBaseURL(std::string_view baseURL);

// A decoded reply as a result: objects' members in alphabetical order,
// numbers as doubles, everything else as it came.
Value replyValue(const nlohmann::json& v);

// The text members `keys` of a reply body that decodes as a JSON object, in
// that order; an absent or null member reads as "". Nothing for a body that
// does not decode, is no object, or holds one of them as another type.
std::optional<std::vector<std::string>> replyTexts(std::string_view body, std::initializer_list<const char*> keys);

// One call: `method` to `baseURL` (every trailing "/" removed) followed by
// `path`; "Authorization: Bearer <token>" only when `token` is not empty;
// `body`, when given, as JSON with "Content-Type: application/json". The
// 2xx body as it came (maybe empty); kErrServiceUnavailable without a
// reply; a failure while the body was read with its own text; any other
// status as an HTTPStatusError.
Result<std::string> api(Bridge& b, std::string_view method, std::string_view baseURL, std::string_view path,
                        std::string_view token, const std::optional<nlohmann::json>& body);

struct AccountReply {
  std::string body;
  std::string token;  // the access token the answered call carried
};

// The call with the account's access token: traded from the device token
// first when none is stored, and once more after a 401, which repeats the
// call once (so at most two calls and two trades). kErrNotAuthenticated
// when there is nothing to trade at first; after a 401 that finds nothing
// to trade, that 401.
Result<AccountReply> apiWithAccount(Bridge& b, std::string_view method, std::string_view baseURL, std::string_view path,
                                    const std::optional<nlohmann::json>& body);

// apiWithAccount's reply decoded: any JSON value, objects' members in
// alphabetical order and numbers as doubles; null (no result) for an empty
// body; the JSON reader's text for a body that does not decode.
Result<Value> authedJSON(Bridge& b, std::string_view method, std::string_view baseURL, std::string_view path,
                         const std::optional<nlohmann::json>& body);

// An id as one URL path segment: pathSegment of it, then every byte
// outside the unreserved set as %XX, so that ordinary ids are unchanged.
// "." and ".." fail with kErrInvalidID: the URL parser would remove them
// and send the call, with the account's token, to another resource.
Result<std::string> idSegment(std::string_view id);

// `pattern` with each "{name}" replaced by idSegment of the parameter
// `name` (read with stringParam): "/api/lobbies/{lobby_id}/join".
Result<std::string> fillPath(std::string_view pattern, const Params& p);

// "/api/rooms/<room>/messages", and a query of "before" (when not empty)
// then "limit" (when above 0), in form encoding.
Result<std::string> messagesPath(std::string_view roomID, std::string_view before, int64_t limit);

}  // namespace holvane::bridge
