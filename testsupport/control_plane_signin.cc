// The stand-in control plane's desktop sign-in: PKCE (RFC 7636, S256)
// around one-time codes. The sign-in pages (a provider's, or the e-mailed
// link's) hand out a code bound to the challenge they were opened with;
// the code exchange takes it once, and only with the verifier behind that
// challenge.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/url.h"
#include "testsupport/control_plane.h"
#include "testsupport/json_replies.h"

namespace holvane::testsupport {

namespace {

// Where the sign-in pages send the browser with the code: the desktop
// application's own scheme.
constexpr const char* kAppSignInLink = "holvane://auth?code=";

// The providers whose sign-in pages the stand-in plays.
constexpr const char* kProviders[] = {"google", "github"};

// base64url of a SHA-256 without padding: 43 characters of its alphabet.
bool validChallenge(const std::string& c) {
  return c.size() == 43 && std::all_of(c.begin(), c.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
         });
}

std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

std::string ControlPlane::IssueLoginCode(const std::string& codeChallenge, const std::string& userId) {
  std::string code = HexEncode(RandomBytes(32));
  std::lock_guard lk(mu_);
  loginCodes_[code] = LoginCode{codeChallenge, userId};
  return code;
}

std::vector<ControlPlane::MagicLink> ControlPlane::MagicLinks() const {
  std::lock_guard lk(mu_);
  return magicLinks_;
}

Reply ControlPlane::magicLink(const Request& req) {
  auto body = JsonObjectBody(req);
  if (!body) return JsonError(400, "invalid request body");
  std::string email = TextMember(*body, "email");
  std::string challenge = TextMember(*body, "code_challenge");
  if (email.find('@') == std::string::npos) return JsonError(400, "invalid email");
  if (!validChallenge(challenge)) return JsonError(400, "invalid code_challenge");
  std::string user = kUserID;
  {
    std::lock_guard lk(mu_);
    if (auto it = userOfEmail_.find(email); it != userOfEmail_.end()) user = it->second;
  }
  MagicLink sent{email, challenge, kAppSignInLink + IssueLoginCode(challenge, user)};
  std::function<void(const MagicLink&)> sink;
  {
    std::lock_guard lk(mu_);
    magicLinks_.push_back(sent);
    sink = magicLinkSink_;
  }
  if (sink) sink(sent);
  return JsonReply({{"expires_in", kMagicLinkExpiresIn}, {"retry_after", kMagicLinkRetryAfter}});
}

void ControlPlane::SetUserEmail(const std::string& userId, const std::string& email) {
  std::lock_guard lk(mu_);
  userOfEmail_[email] = userId;
}

void ControlPlane::OnMagicLink(std::function<void(const MagicLink&)> sink) {
  std::lock_guard lk(mu_);
  magicLinkSink_ = std::move(sink);
}

// The provider's page signs the default user in at once.
Reply ControlPlane::providerSignIn(const Request& req) {
  const std::string& provider = req.params.at("provider");
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders)) {
    return JsonError(404, "unknown provider");
  }
  std::string challenge = QueryValues::Parse(req.query).Get("code_challenge");
  if (!validChallenge(challenge)) return JsonError(400, "invalid code_challenge");
  return Reply::Redirect(302, kAppSignInLink + IssueLoginCode(challenge));
}

Reply ControlPlane::exchangeLoginCode(const Request& req) {
  auto body = JsonObjectBody(req);
  if (!body) return JsonError(400, "invalid request body");
  std::string verifier = TextMember(*body, "code_verifier");
  std::lock_guard lk(mu_);
  // A code is taken by its first exchange, good or not, so that nobody can
  // try verifiers against it.
  auto it = loginCodes_.find(TextMember(*body, "code"));
  if (it == loginCodes_.end()) return JsonError(400, "invalid or expired code");
  LoginCode code = it->second;
  loginCodes_.erase(it);
  if (s256(verifier) != code.challenge) return JsonError(400, "code verifier does not match");
  AccessToken t = issueAccessToken(code.userId, "");
  if (!users_.contains(code.userId)) users_[code.userId] = User{code.userId, code.userId};
  return JsonReply({{"token", t.token}, {"user_id", t.userId}});
}

}  // namespace holvane::testsupport
