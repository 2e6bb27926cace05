#include "testsupport/control_plane.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/constants.h"
#include "base/encoding.h"
#include "base/json_writer.h"

namespace holvane::testsupport {

namespace {

Reply jsonError(int status, const std::string& text) {
  return Reply::Json(status, EncodeJson(nlohmann::json{{"error", text}}).value());
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return HexEncode(raw);
}

}  // namespace

ControlPlane::ControlPlane(HttpServer& server) : server_(server), userTokens_{kUserToken} {
  server_.Handle("POST", "/api/devices/enroll", [this](const Request& req) { return enroll(req); });
}

void ControlPlane::AddUserToken(std::string token) {
  std::lock_guard lk(mu_);
  userTokens_.push_back(std::move(token));
}

std::vector<ControlPlane::Device> ControlPlane::Devices() const {
  std::lock_guard lk(mu_);
  return devices_;
}

bool ControlPlane::knownUser(const Request& req, std::string& token) const {
  std::string auth = req.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.compare(0, kBearer.size(), kBearer) != 0) return false;
  token = auth.substr(kBearer.size());
  std::lock_guard lk(mu_);
  for (const auto& t : userTokens_) {
    if (t == token) return true;
  }
  return false;
}

Reply ControlPlane::enroll(const Request& req) {
  std::string userToken;
  if (!knownUser(req, userToken)) return jsonError(401, "unauthorized");
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return jsonError(400, "invalid request body");
  auto pk = body.find("public_key");
  auto name = body.find("name");
  if (pk == body.end() || !pk->is_string()) return jsonError(400, "public_key is required");
  auto raw = Base64Decode(pk->get<std::string>());
  if (!raw || raw->size() != 32) return jsonError(400, "invalid public key");

  Device dev;
  dev.publicKey = pk->get<std::string>();
  dev.name = name != body.end() && name->is_string() ? name->get<std::string>() : "";
  dev.deviceToken = std::string(kDeviceTokenPrefix) + randomHex(24);
  dev.userToken = userToken;
  dev.createdAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::lock_guard lk(mu_);
    // Enrolling a known key again keeps its id and issues a new token.
    auto it =
        std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.publicKey == dev.publicKey; });
    if (it != devices_.end()) {
      dev.id = it->id;
      *it = dev;
    } else {
      dev.id = "dev-" + std::to_string(devices_.size() + 1);
      devices_.push_back(dev);
    }
  }
  nlohmann::json reply = {
      {"id", dev.id},
      {"public_key", dev.publicKey},
      {"name", dev.name},
      {"created_at", dev.createdAt},
      {"last_used", nullptr},
      {"revoked_at", nullptr},
      {"device_token", dev.deviceToken},
  };
  return Reply::Json(200, EncodeJson(reply).value());
}

}  // namespace holvane::testsupport
