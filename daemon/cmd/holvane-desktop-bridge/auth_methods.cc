#include "holvane-desktop-bridge/auth_methods.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "base/json_reader.h"
#include "client/enroll.h"
#include "holvane-desktop-bridge/account_methods.h"
#include "holvane-desktop-bridge/api.h"
#include "holvane-desktop-bridge/credential_store.h"
#include "holvane-desktop-bridge/daemon_methods.h"
#include "holvane-desktop-bridge/params.h"
#include "holvane-desktop-bridge/pkce.h"
#include "holvane-desktop-bridge/tokens.h"

namespace holvane::bridge {

const Error kErrEmailRequired = Error::Named("email required");
const Error kErrStartLoginAgain = Error::Named("start login again");
const Error kErrLoginSessionExpired = Error::Named("login session expired");
const Error kErrInvalidLoginResponse = Error::Named("invalid login response");
const Error kErrInvalidDeviceCredential = Error::Named("invalid device credential");

namespace {

using nlohmann::json;

// The providers whose sign-in pages auth.begin links, by result key.
constexpr std::pair<const char*, const char*> kProviders[] = {{"github_url", "github"}, {"google_url", "google"}};

// The presence that sign-out clears at the service API.
constexpr std::string_view kPresencePath = "/api/presence";

// The computer's host name, the name it enrols under; "" when it cannot be
// read.
std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A JSON integer above 0 that fits 64 bits signed, or nothing: a number
// with a fraction or an exponent is none, even 3.0.
std::optional<int64_t> positiveInteger(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  uint64_t v = it->get<uint64_t>();
  if (v == 0 || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

Value signedIn(Value profile) { return SortedObject({{"authenticated", true}, {"profile", std::move(profile)}}); }
Value signedOut() { return SortedObject({{"authenticated", false}}); }

// No session to sign in with: nothing to trade, or a daemon without a
// device session (RefreshSession refused as Unauthenticated).
bool noSession(const Error& err) {
  if (nothingToTrade(err)) return true;
  const auto* status = err.As<client::RPCStatus>();
  return status != nullptr && status->code == grpc::StatusCode::UNAUTHENTICATED;
}

// Enrols this computer for the account just signed in: through the daemon
// when it can be reached, else over HTTPS here, keeping the device token.
// True when that worked.
bool enrollDevice(Bridge& b, const std::string& accessToken, const std::string& userID, const std::string& name) {
  if (auto c = daemonClient(b)) {
    auto enrolled = (*c)->EnrollLocalDevice(accessToken, userID, name);
    dropDaemon(b, *c, enrolled);
    return enrolled.has_value();
  }
  auto enrolled =
      client::EnrollDevice(Context::Background(), &b.http, b.controlURL, clientStateDir(b), accessToken, name);
  if (!enrolled) return false;
  return credentialStore(b)->Set(kCredentialService, kDeviceTokenAccount, enrolled->DeviceToken).has_value();
}

Result<Value> authBegin(Bridge& b) {
  auto pair = newPKCE();
  if (!pair) return Fail(pair.error());
  if (auto stored = credentialStore(b)->Set(kCredentialService, kVerifierAccount, pair->verifier); !stored) {
    return Fail("store login state", stored.error());
  }
  std::string base(trimBaseURL(b.controlURL));
  std::map<std::string, Value> links;
  for (const auto& [key, provider] : kProviders) {
    links[key] = base + std::string(kProviderSignInPath) + provider + "?code_challenge=" + pair->challenge;
  }
  return SortedObject(std::move(links));
}

Result<Value> authMagic(Bridge& b, const Params& p) {
  std::string email = stringParam(p, "email");
  if (email.empty()) return Fail(kErrEmailRequired);
  auto verifier = credentialStore(b)->Get(kCredentialService, kVerifierAccount);
  if (!verifier) return Fail(kErrStartLoginAgain);
  auto reply = api(b, "POST", b.controlURL, kMagicLinkPath, "",
                   json{{"code_challenge", pkceChallenge(*verifier)}, {"email", email}});
  if (!reply) return Fail(reply.error());
  return decodeMagicResponse(*reply);
}

Result<Value> authExchange(Bridge& b, const Params& p) {
  std::string code = stringParam(p, "code");
  auto store = credentialStore(b);
  auto verifier = store->Get(kCredentialService, kVerifierAccount);
  if (!verifier) return Fail(kErrLoginSessionExpired);
  auto reply = api(b, "POST", b.controlURL, kCodeExchangePath, "", json{{"code", code}, {"code_verifier", *verifier}});
  if (!reply) return Fail(reply.error());
  auto texts = replyTexts(*reply, {"token", "user_id"});
  if (!texts || texts->at(0).empty()) return Fail(kErrInvalidLoginResponse);
  const std::string& accessToken = texts->at(0);
  const std::string& userID = texts->at(1);

  if (auto stored = store->Set(kCredentialService, kAccessTokenAccount, accessToken); !stored) {
    return Fail("store account credential", stored.error());
  }
  (void)store->Delete(kCredentialService, kVerifierAccount);

  bool enrolled = enrollDevice(b, accessToken, userID, hostName());
  if (enrolled) (void)cacheDeviceCredentialFromDisk(b);
  return SortedObject({{"authenticated", true}, {"device_enrolled", enrolled}, {"user_id", userID}});
}

Result<Value> authLogout(Bridge& b) {
  auto store = credentialStore(b);
  // The presence goes first, while the access token still belongs to a
  // device the control plane knows: once the device is retired the service
  // refuses it, and the other members would see the user online until the
  // presence runs out. Whether it went is not the sign-out's concern.
  if (!b.serviceURL.empty()) (void)authedJSON(b, "DELETE", b.serviceURL, kPresencePath, std::nullopt);
  if (auto c = daemonClient(b)) {
    // A device the daemon enrolled is retired at the control plane, with a
    // token fresh from the daemon's own session. Neither of these
    // two calls drops the client: unenrolment below still uses it.
    auto profile = (*c)->LocalProfile();
    if (profile && !profile->DeviceID.empty()) {
      auto session = (*c)->RefreshSession();
      if (session && !session->AccessToken.empty()) {
        (void)store->Set(kCredentialService, kAccessTokenAccount, session->AccessToken);
      }
      auto revoked = revokeDevice(b, profile->DeviceID);
      // Already gone is as good as retired; any other failure keeps
      // everything, so that sign-out can be tried again.
      if (!revoked && !isHTTPStatus(revoked.error(), 404)) return Fail("retire device", revoked.error());
    }
    auto unenrolled = (*c)->UnenrollLocalDevice();
    dropDaemon(b, *c, unenrolled);
    if (!unenrolled) return Fail(unenrolled.error());
  }
  (void)store->Delete(kCredentialService, kAccessTokenAccount);
  (void)store->Delete(kCredentialService, kDeviceTokenAccount);
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(clientStateDir(b)) / kDeviceTokenFile, ignored);
  return signedOut();
}

}  // namespace

Result<Value> decodeMagicResponse(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return Fail(kErrInvalidLoginResponse);
  auto expiresIn = positiveInteger(*doc, "expires_in");
  auto retryAfter = positiveInteger(*doc, "retry_after");
  if (!expiresIn || !retryAfter) return Fail(kErrInvalidLoginResponse);
  return SortedObject({{"expires_in", *expiresIn}, {"retry_after", *retryAfter}, {"sent", true}});
}

Result<Value> fetchProfile(Bridge& b, std::string_view accessToken) {
  auto reply = api(b, "GET", b.controlURL, kProfilePath, accessToken, std::nullopt);
  if (!reply) return Fail(reply.error());
  auto doc = ParseJson(*reply);
  if (!doc) return Fail(doc.error());
  return replyValue(*doc);
}

Result<std::string> exchangeDaemonSession(Bridge& b) {
  auto c = daemonClient(b);
  if (!c) return Fail(kErrCredentialNotFound);
  auto session = (*c)->RefreshSession();
  dropDaemon(b, *c, session);
  if (!session) return Fail(session.error());
  if (auto stored = credentialStore(b)->Set(kCredentialService, kAccessTokenAccount, session->AccessToken); !stored) {
    return Fail("store account credential", stored.error());
  }
  return session->AccessToken;
}

void ensureDaemonEnrollment(Bridge& b, std::string_view accessToken, const Value& profile) {
  if (!profile.is_object()) return;
  auto user = profile.find("user");
  if (user == profile.end() || !user->is_object()) return;
  auto id = user->find("id");
  if (id == user->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;

  auto c = daemonClient(b);
  if (!c) return;
  auto local = (*c)->LocalProfile();
  if (!local || local->Enrolled) {
    dropDaemon(b, *c, local);
    return;
  }
  auto enrolled = (*c)->EnrollLocalDevice(std::string(accessToken), id->get<std::string>(), hostName());
  dropDaemon(b, *c, enrolled);
}

Result<void> cacheDeviceCredentialFromDisk(Bridge& b) {
  auto deviceToken = deviceTokenFromDisk(b);
  if (!deviceToken) return Fail(deviceToken.error());
  if (!isDeviceToken(*deviceToken)) return Fail(kErrInvalidDeviceCredential);
  return credentialStore(b)->Set(kCredentialService, kDeviceTokenAccount, *deviceToken);
}

Result<Value> authStatus(Bridge& b) {
  if (auto stored = token(b)) {
    auto profile = fetchProfile(b, *stored);
    if (profile) {
      ensureDaemonEnrollment(b, *stored, *profile);
      return signedIn(std::move(*profile));
    }
    if (!isHTTPStatus(profile.error(), 401)) return Fail(profile.error());
  }

  auto fresh = exchangeStoredDeviceCredential(b);
  if (!fresh && nothingToTrade(fresh.error())) fresh = exchangeDaemonSession(b);
  if (!fresh) {
    if (noSession(fresh.error())) return signedOut();
    return Fail(fresh.error());
  }
  auto profile = fetchProfile(b, *fresh);
  if (!profile) return Fail(profile.error());
  ensureDaemonEnrollment(b, *fresh, *profile);
  return signedIn(std::move(*profile));
}

void AddAuthMethods(MethodTable& table) {
  table.Add("auth.begin", [](Bridge& b, const Params&) { return authBegin(b); });
  table.Add("auth.magic", authMagic);
  table.Add("auth.exchange", authExchange);
  table.Add("auth.status", [](Bridge& b, const Params&) { return authStatus(b); });
  table.Add("auth.logout", [](Bridge& b, const Params&) { return authLogout(b); });
}

}  // namespace holvane::bridge
