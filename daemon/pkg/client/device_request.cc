/*
 * Makes one HTTP request and sorts the reply: a 2xx body goes through JSON parsing to the caller's
 * decoder, and any other status becomes an error. The address is checked before anything is sent,
 * and a failure at any step ends the call without a retry.
 */
#include "client/device_request.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/strings.h"
#include "httpclient/status_text.h"

namespace holvane::client {

Result<void> deviceRequest(const Context& ctx, const httpclient::Client* httpClient, std::string_view method,
                           std::string_view controlURL, std::string_view path, std::string_view userToken,
                           const std::optional<std::string>& body, const ReplyDecoder& out) {
  const httpclient::Client& http = httpClient != nullptr ? *httpClient : httpclient::DefaultClient();

  std::string_view base = TrimSpace(controlURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Checked after the trimming, since an address of blanks and slashes alone, such as " // ", is
  // empty only by now.
  if (base.empty()) return Fail(Error("empty control URL"));

  auto [callCtx, cancel] = WithTimeout(ctx, kDeviceRequestTimeout);
  CancelOnExit cancelOnExit(cancel);

  auto req = httpclient::NewRequest(std::string(method), std::string(base) + std::string(path),
                                    body ? httpclient::BytesBody(*body) : nullptr);
  if (!req) return Fail(req.error());
  req->headers.Set("Authorization", "Bearer " + std::string(userToken));
  if (body) req->headers.Set("Content-Type", "application/json");

  auto reply = http.Do(callCtx, *req, kMaxDeviceReply);
  if (!reply) return Fail(reply.error());

  if (reply->status >= 200 && reply->status <= 299) {
    if (!out || reply->body.empty()) return Ok();
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(reply->body);
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error("decode control response: " + UnquotedJsonError(e)));
    }
    // Runs outside the try block, so a decoder must report failure through its Result; an
    // exception from it would leave this function.
    if (auto decoded = out(doc); !decoded) return Fail("decode control response", decoded.error());
    return Ok();
  }

  return Failf("control returned {}: {}", reply->status, httpclient::RefusalText(reply->status, reply->body));
}

}  // namespace holvane::client
