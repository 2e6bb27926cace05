// Which credential the daemon signs in with, the renewal of the access
// token while a connection lasts, and the session refresh on request.
#include "holvaned/credentials.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "base/private_file.h"
#include "base/strings.h"
#include "base/text_forms.h"
#include "control/client.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"

namespace holvane::daemon {

namespace fs = std::filesystem;

namespace {

// Finds the daemon's credential, environment before state directory, and turns it into a signed-in
// control client. A device token wins: openControlSession trades it for an access token and
// returns the token with its expiry, which is what tokenRefreshLoop needs to renew the same client
// in place. A stored access token goes straight into the client, with an empty device token and
// expiry 0. refreshLocalSession makes the same trade on a separate client and hands the answer to
// its caller.
constexpr const char* kDeviceTokenEnv = "HOLVANE_DEVICE_TOKEN";
constexpr const char* kAuthTokenEnv = "HOLVANE_DAEMON_JWT";
constexpr const char* kDeviceTokenFile = "device.token";
constexpr const char* kAuthTokenFile = "token";

// A variable that is set and not empty, or nothing.
const char* nonEmptyEnv(const char* name) {
  // The pointer leads into the environment itself, so callers copy the text at once.
  const char* v = ::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

int64_t unixNow(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

}  // namespace

std::string loadDeviceToken(const std::string& stateDir) {
  // A variable holding only blanks is not empty, so it returns here as "" and device.token is not
  // consulted.
  if (const char* env = nonEmptyEnv(kDeviceTokenEnv)) return std::string(TrimUnicodeSpace(env));
  auto content = ReadWholeFile(fs::path(stateDir) / kDeviceTokenFile);
  if (!content) return "";
  return std::string(TrimUnicodeSpace(*content));
}

Result<std::string> loadAuthToken(const std::string& stateDir) {
  // Not trimmed, unlike the device token: stray blanks in the variable stay in the token.
  if (const char* env = nonEmptyEnv(kAuthTokenEnv)) return std::string(env);
  std::string path = (fs::path(stateDir) / kAuthTokenFile).string();
  auto content = ReadWholeFile(path);
  if (!content) {
    return Fail(Error::WithCause(fmt::format("read {}: {} (run `holvane-cli login` first or set {})", path,
                                             content.error().Text(), kAuthTokenEnv),
                                 content.error()));
  }
  // Only the end is stripped, so a leading space or a trailing tab remains part of the token.
  std::string token = std::move(*content);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) return Failf("{} is empty", path);
  return token;
}

Duration tokenRefreshDelay(int64_t expiresAt, int64_t now) {
  // Counted in seconds and bounded first: the expiry comes from the control
  // plane, and its distance from now can exceed what a Duration holds.
  constexpr int64_t kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxTokenRefreshDelay + kTokenRenewMargin).count();
  int64_t left = 0;
  // On overflow the difference is meaningless, so the comparison alone decides: far future becomes
  // the longest wait, far past becomes 0.
  if (__builtin_sub_overflow(expiresAt, now, &left)) left = expiresAt > now ? kLongest : 0;
  // The upper bound includes the margin, so that taking the margin off below leaves exactly the
  // longest allowed wait.
  left = std::clamp<int64_t>(left, 0, kLongest);
  // For an expiry 7200 s ahead this gives 6600 s; for one already past, 0 - 600 = -600 s, which
  // the next line raises to 30 s.
  Duration wait = std::chrono::seconds(left) - kTokenRenewMargin;
  return std::max<Duration>(wait, kTokenRetryDelay);
}

ClientFactory Daemon::clientFactory() const {
  if (newClient) return newClient;
  // The clock pointer is captured rather than the daemon, so the returned factory does not refer
  // to the record.
  Clock* c = clock;
  return [c](const std::string& controlURL, const std::string& accessToken, const std::string& peerKey) {
    control::Client::Options options;
    options.clock = c;
    return std::make_shared<control::Client>(controlURL, accessToken, peerKey, std::move(options));
  };
}

Result<ControlSession> Daemon::openControlSession(const Context& ctx) {
  std::string deviceToken = loadDeviceToken(stateDir);
  ClientFactory factory = clientFactory();
  if (deviceToken.empty()) {
    auto token = loadAuthToken(stateDir);
    if (!token) return Fail("load auth token", token.error());
    return ControlSession{factory(controlURL, *token, peerKey()), "", 0};
  }

  // The client starts without an access token, since the exchange identifies the device by the
  // device token passed to it.
  ControlSession s{factory(controlURL, "", peerKey()), deviceToken, 0};
  auto [exchangeCtx, cancel] = WithTimeout(ctx, kDeviceExchangeTimeout);
  CancelOnExit cancelOnExit(cancel);
  auto reply = s.client->ExchangeDeviceToken(exchangeCtx, deviceToken);
  if (!reply) return Fail("exchange device token", reply.error());
  s.client->SetAuthToken(reply->Token);
  s.expiresAt = reply->ExpiresAt;
  log(fmt::format("device credential exchanged for user JWT (user={}, expires={})", reply->UserID,
                  FormatLocalTime(reply->ExpiresAt)));
  return s;
}

void Daemon::tokenRefreshLoop(const Context& ctx, std::shared_ptr<control::ControlClient> client,
                              std::string deviceToken, int64_t expiresAt) {
  for (;;) {
    // Waiting comes first because the caller has just obtained a token; the loop's way out is this
    // sleep being cut short by the context.
    if (!clock->Sleep(ctx, tokenRefreshDelay(expiresAt, unixNow(*clock)))) return;
    auto [exchangeCtx, cancel] = WithTimeout(ctx, kDeviceExchangeTimeout);
    auto reply = client->ExchangeDeviceToken(exchangeCtx, deviceToken);
    cancel();
    // The client keeps its current access token, which may still have most of the margin left. The
    // made-up expiry lies 630 s ahead, and 630 - 600 gives a 30 s wait.
    if (!reply) {
      log(fmt::format("device token refresh failed (retrying in {}): {}", FormatDuration(kTokenRetryDelay),
                      reply.error()));
      // So that the next wait is the retry delay.
      expiresAt = unixNow(*clock) +
                  std::chrono::duration_cast<std::chrono::seconds>(kTokenRenewMargin + kTokenRetryDelay).count();
      continue;
    }
    client->SetAuthToken(reply->Token);
    expiresAt = reply->ExpiresAt;
    log("device token refreshed; JWT valid until " + FormatLocalTime(expiresAt));
  }
}

Result<control::DeviceTokenResponse> Daemon::refreshLocalSession(const Context& ctx) {
  std::string deviceToken = loadDeviceToken(stateDir);
  if (deviceToken.empty()) return Fail(Error("device is not enrolled"));
  // A client of its own: a running connection's client keeps its token.
  auto client = clientFactory()(controlURL, "", peerKey());
  auto reply = client->ExchangeDeviceToken(ctx, deviceToken);
  if (!reply) return Fail("refresh device session", reply.error());
  // A reply that arrives without a token or a user id counts as a failure, so callers get both or
  // an error.
  if (reply->Token.empty() || reply->UserID.empty()) return Fail(Error("refresh device session: invalid response"));
  return reply;
}

}  // namespace holvane::daemon
