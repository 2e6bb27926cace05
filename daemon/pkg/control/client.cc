// The control client's HTTP calls.
#include "control/client.h"

#include <optional>

#include "control/constants.h"

namespace holvane::control {

// What one HTTP call sends and how its failures read.
struct Client::Call {
  std::string_view op;  // "control register"
  std::string method;
  std::string url;
  std::optional<std::string> body{};  // JSON
  bool authorize = true;              // send the access token
  bool peerKey = false;               // send X-Peer-Public-Key
};

// Delegates with empty options, which means the real clock and standard output.
Client::Client(std::string controlURL, std::string authToken, std::string publicKey)
    : Client(std::move(controlURL), std::move(authToken), std::move(publicKey), Options{}) {}

Client::Client(std::string controlURL, std::string authToken, std::string publicKey, Options options)
    : controlURL_(std::move(controlURL)),
      authToken_(std::move(authToken)),
      publicKey_(std::move(publicKey)),
      http_(httpclient::ClientOptions{kRequestTimeout}),
      options_(std::move(options)),
      reader_(std::make_shared<Reader>()) {
  // By now options_ holds the moved-in values, so both defaults are taken from it and not from the
  // emptied parameter. The reader gets its own copy of the print function because it may outlive
  // the client.
  if (options_.clock == nullptr) options_.clock = &RealClock();
  reader_->print = options_.print;
}

void Client::SetAuthToken(std::string token) {
  // The exclusive lock keeps a request on another thread from copying the token while it is being
  // replaced.
  std::unique_lock lk(tokenMu_);
  authToken_ = std::move(token);
}

// Returns a copy, so the lock is released before any network wait. A token set during a request
// takes effect from the next one.
std::string Client::token() const {
  std::shared_lock lk(tokenMu_);
  return authToken_;
}

// Shared path of the HTTP calls. A request that cannot be built returns its error bare, while
// transport failures and statuses from 400 up get the operation's words in front. Any lower status
// counts as success, and the body goes back undecoded.
Result<std::string> Client::call(const Context& ctx, const Call& c, size_t maxBody) const {
  auto req = httpclient::NewRequest(c.method, c.url, c.body ? httpclient::BytesBody(*c.body) : nullptr);
  if (!req) return Fail(req.error());
  if (c.body) req->headers.Set("Content-Type", "application/json");
  // The header is sent even when the token is empty; leaving it out is decided by the call's flag
  // alone.
  if (c.authorize) req->headers.Set("Authorization", "Bearer " + token());
  if (c.peerKey) req->headers.Set("X-Peer-Public-Key", publicKey_);

  auto reply = http_.Do(ctx, *req, maxBody);
  if (!reply) return Fail(c.op, reply.error());
  if (reply->status >= 400) {
    std::string_view shown(reply->body);
    // Only the displayed part is limited: a 5000-byte body is cut to its first 1024 bytes, and a
    // shorter one is shown whole, blanks included.
    return Failf("{}: HTTP {}: {}", c.op, reply->status, shown.substr(0, kMaxErrorBody));
  }
  return std::move(reply->body);
}

Result<RegisterResponse> Client::Register(const Context& ctx, const RegisterRequest& req) {
  auto body = ToJsonText(req);
  if (!body) return Fail(body.error());
  // The fields are filled in order, and the two flags keep their defaults: the access token is
  // sent, the peer key header is not, since the record itself carries the key.
  Call c{"control register", "POST", controlURL_ + std::string(kRegisterPath), std::move(*body)};
  auto reply = call(ctx, c, kMaxReplyBody);
  if (!reply) return Fail(reply.error());
  auto decoded = FromReplyBody<RegisterResponse>(*reply);
  if (!decoded) return Fail("control register decode", decoded.error());
  return decoded;
}

Result<PeerConfig> Client::FetchConfig(const Context& ctx, std::string_view roomID) {
  std::string url = controlURL_ + std::string(kConfigPath);
  // The id is escaped because it may contain characters that end or split a query: "room/1 & co"
  // becomes "room%2F1+%26+co".
  if (!roomID.empty()) url += "?room_id=" + QueryEscape(roomID);
  Call c{"control fetch-config", "GET", std::move(url)};
  c.peerKey = true;
  auto reply = call(ctx, c, kMaxReplyBody);
  if (!reply) return Fail(reply.error());
  auto decoded = FromReplyBody<PeerConfig>(*reply);
  if (!decoded) return Fail("control fetch-config decode", decoded.error());
  return decoded;
}

Result<void> Client::ReportConnectivity(const Context& ctx, const ConnectivityReport& report) {
  auto body = ToJsonText(report);
  if (!body) return Fail(body.error());
  Call c{"control report-connectivity", "POST", controlURL_ + std::string(kConnectivityPath), std::move(*body)};
  c.peerKey = true;
  // Only a refusal's body is of use.
  if (auto reply = call(ctx, c, kMaxErrorBody); !reply) return Fail(reply.error());
  return Ok();
}

Result<std::vector<std::string>> Client::FetchSTUNServers(const Context& ctx) {
  Call c{"control fetch-stun", "GET", controlURL_ + std::string(kSTUNPath)};
  auto reply = call(ctx, c, kMaxReplyBody);
  if (!reply) return Fail(reply.error());
  auto decoded = FromReplyBody<STUNServersResponse>(*reply);
  if (!decoded) return Fail("control fetch-stun decode", decoded.error());
  std::vector<std::string> servers;
  for (const auto& s : decoded->Servers) {
    if (s.Host.empty()) continue;
    // An IPv6 host in brackets, so that the text parses back as host:port.
    std::string host = s.Host.find(':') != std::string::npos && s.Host.front() != '[' ? "[" + s.Host + "]" : s.Host;
    // A listed "a" with port 0 gives "a:3478", and "2001:db8::1" gives "[2001:db8::1]:3478". A
    // host that already starts with a bracket is not wrapped twice.
    servers.push_back(host + ":" + std::to_string(s.Port == 0 ? kDefaultSTUNPort : s.Port));
  }
  return servers;
}

Result<DeviceTokenResponse> Client::ExchangeDeviceToken(const Context& ctx, std::string_view deviceToken) {
  auto body = ToJsonText(DeviceTokenRequest{std::string(deviceToken)});
  if (!body) return Fail(body.error());
  Call c{"control device-token exchange", "POST", controlURL_ + std::string(kDeviceTokenPath), std::move(*body)};
  // The device token in the body is the credential here, and there may be no access token yet.
  c.authorize = false;
  auto reply = call(ctx, c, kMaxReplyBody);
  if (!reply) return Fail(reply.error());
  auto decoded = FromReplyBody<DeviceTokenResponse>(*reply);
  if (!decoded) return Fail("control device-token exchange: decode", decoded.error());
  // A reply such as {} decodes without error and leaves the token empty, so this check is what
  // stops it from being passed on as a success.
  if (decoded->Token.empty()) return Fail(Error("control device-token exchange: empty token in response"));
  return decoded;
}

}  // namespace holvane::control
