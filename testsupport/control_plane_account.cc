// The stand-in control plane's account routes: the caller's profile, other
// users' display names, and the caller's devices.
#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "testsupport/control_plane.h"
#include "testsupport/json_replies.h"

namespace holvane::testsupport {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The longest display name the account takes, in bytes.
constexpr size_t kMaxDisplayName = 64;

ordered_json userRecord(const ControlPlane::User& u) { return {{"id", u.id}, {"display_name", u.displayName}}; }

// A Unix time, or null for 0 (never).
ordered_json timeOrNull(int64_t t) { return t == 0 ? ordered_json(nullptr) : ordered_json(t); }

// Leaves out the device token and the token that enrolled the device, so the answers of the device
// routes carry neither. A device that has not traded yet and is not revoked shows null for both
// last_used and revoked_at.
ordered_json deviceRecord(const ControlPlane::Device& d) {
  return {{"id", d.id},
          {"name", d.name},
          {"public_key", d.publicKey},
          {"created_at", d.createdAt},
          {"last_used", timeOrNull(d.lastUsed)},
          {"revoked_at", timeOrNull(d.revokedAt)}};
}

}  // namespace

// A token can belong to a user id without an entry in users_. The answer then uses the id as the
// display name too, and nothing is stored: "u7" comes back as id "u7", display_name "u7".
Reply ControlPlane::me(const Request& req) {
  std::lock_guard lk(mu_);
  auto caller = bearer(req);
  if (!caller) return JsonError(401, "unauthorized");
  auto it = users_.find(caller->userId);
  return JsonReply({{"user", userRecord(it != users_.end() ? it->second : User{caller->userId, caller->userId})}});
}

Reply ControlPlane::updateMe(const Request& req) {
  // Parsed before the lock is taken, since it needs only the request, but judged after the caller:
  // a bad body with a bad token gets 401, not 400.
  auto body = JsonObjectBody(req);
  std::lock_guard lk(mu_);
  auto caller = bearer(req);
  if (!caller) return JsonError(401, "unauthorized");
  if (!body) return JsonError(400, "invalid request body");
  // Trimmed before both checks, so a name of spaces alone counts as empty. The limit counts bytes:
  // 64 pass, while 22 characters of three bytes each make 66 and are refused.
  std::string name(TrimSpace(TextMember(*body, "display_name")));
  if (name.empty()) return JsonError(400, "display_name is required");
  if (name.size() > kMaxDisplayName) return JsonError(400, "display_name is too long");
  // Creates the entry when the caller had none, which is why the id is set as well. From then on
  // me() and lookupProfiles() find it.
  User& u = users_[caller->userId];
  u.id = caller->userId;
  u.displayName = name;
  return JsonReply({{"user", userRecord(u)}});
}

Reply ControlPlane::lookupProfiles(const Request& req) {
  auto body = JsonObjectBody(req);
  std::lock_guard lk(mu_);
  if (!bearer(req)) return JsonError(401, "unauthorized");
  const json* ids = body && body->contains("user_ids") ? &body->at("user_ids") : nullptr;
  if (ids == nullptr || !ids->is_array()) return JsonError(400, "user_ids must be a list");
  ordered_json profiles = ordered_json::array();
  for (const json& id : *ids) {
    // One entry that is not a string fails the whole request, even when earlier ids were already
    // found. Unknown ids are merely skipped, so the answer can be shorter than the list asked for;
    // a repeated id is answered each time.
    if (!id.is_string()) return JsonError(400, "user_ids must be a list of texts");
    if (auto it = users_.find(id.get<std::string>()); it != users_.end()) profiles.push_back(userRecord(it->second));
  }
  return JsonReply({{"profiles", profiles}});
}

Reply ControlPlane::listDevices(const Request& req) {
  std::lock_guard lk(mu_);
  auto caller = bearer(req);
  if (!caller) return JsonError(401, "unauthorized");
  ordered_json devices = ordered_json::array();
  // Revoked devices are listed too, told apart by their revoked_at.
  for (const auto& d : devices_) {
    if (d.userId == caller->userId) devices.push_back(deviceRecord(d));
  }
  return JsonReply({{"devices", devices}});
}

Reply ControlPlane::revokeDevice(const Request& req) {
  std::string id = Unescape(req.params.at("id"), false).value_or("");
  std::lock_guard lk(mu_);
  auto caller = bearer(req);
  if (!caller) return JsonError(401, "unauthorized");
  // Matches the owner along with the id, so another user's device gets the same 404 as one that
  // does not exist.
  auto dev = std::find_if(devices_.begin(), devices_.end(),
                          [&](const Device& d) { return d.id == id && d.userId == caller->userId; });
  if (dev == devices_.end()) return JsonError(404, "device not found");
  // Revoking again succeeds and keeps the time of the first revocation.
  if (dev->revokedAt == 0) dev->revokedAt = UnixNow();
  return JsonReply({{"device", deviceRecord(*dev)}});
}

}  // namespace holvane::testsupport
