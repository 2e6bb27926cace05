// Calls of the control plane's device API with a user's access token.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/client.h"

namespace holvane::client {

// Limit of each device call, on top of the caller's own context.
inline constexpr Duration kDeviceRequestTimeout = std::chrono::seconds(15);
// Reply bodies beyond this are not read; a longer JSON reply then fails to
// decode. Device replies are small records.
inline constexpr size_t kMaxDeviceReply = 64 << 10;

// Takes a decoded 2xx reply body into the caller's record.
using ReplyDecoder = std::function<Result<void>(const nlohmann::json&)>;

// Sends `method` to the trimmed `controlURL` (blanks and trailing "/"
// removed) followed by `path`, with "Authorization: Bearer <userToken>" and,
// when `body` is given, "Content-Type: application/json". A 2xx body that is
// not empty goes to `out` when one is given ("decode control response: ..."
// when it does not decode); any other status fails with "control returned
// <code>: <the reply's error text, or the status's reason phrase>".
// `httpClient` may be null: the default client is used then.
Result<void> deviceRequest(const Context& ctx, const httpclient::Client* httpClient, std::string_view method,
                           std::string_view controlURL, std::string_view path, std::string_view userToken,
                           const std::optional<std::string>& body, const ReplyDecoder& out);

}  // namespace holvane::client
