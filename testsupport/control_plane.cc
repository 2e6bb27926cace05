/*
 * Answers a control plane's HTTP routes from memory, so that tests can enrol devices, register
 * peers and fetch peer configuration. Tests prepare state through the Add and Set methods and read
 * it back as copies. A device token from enroll is traded in exchangeDeviceToken for an access
 * token, which callerOf then resolves to a user for registerPeer, peerConfig and the other routes.
 * Handlers and public methods lock mu_ around the shared state, while helpers such as callerOf,
 * storeDevice, storePeer and peerEntry take no lock and must be called with it held.
 */
#include "testsupport/control_plane.h"

#include <algorithm>
#include <set>

#include "base/constants.h"
#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "testsupport/json_replies.h"

namespace holvane::testsupport {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An access token in the form the real control plane issues, a JWT, so
// that the log redaction of the code under test meets what it is for.
std::string newAccessToken(const std::string& userId, int64_t expiresAt) {
  // The random jti makes two tokens differ even for the same user and expiry. The last part is
  // random bytes rather than a signature computed over the claims: callerOf recognises a token by
  // comparing the whole string, so nothing here parses it.
  std::string claims =
      EncodeJson(ordered_json{{"sub", userId}, {"exp", expiresAt}, {"jti", Base64RawURLEncode(RandomBytes(9))}})
          .value();
  return Base64RawURLEncode(std::string(R"({"alg":"HS256","typ":"JWT"})")) + "." + Base64RawURLEncode(claims) + "." +
         Base64RawURLEncode(RandomBytes(32));
}

// Accepts base64 text that decodes to exactly 32 bytes; 31 or 33 are refused. A null value fails
// the string test, so a caller can pass a missing member straight in.
bool validKey(const json& v) {
  if (!v.is_string()) return false;
  auto raw = Base64Decode(v.get<std::string>());
  return raw && raw->size() == 32;
}

}  // namespace

// One user with one token exists from the start, so a simple test needs no set-up. The route
// handlers capture this, so the object has to live as long as the server may still call them.
ControlPlane::ControlPlane(HttpServer& server) : server_(server), signal_(newSignalling()) {
  users_[kUserID] = User{kUserID, "Test User"};
  userTokens_[kUserToken] = kUserID;
  server_.Handle("POST", "/api/devices/enroll", [this](const Request& req) { return enroll(req); });
  server_.Handle("POST", "/api/auth/device", [this](const Request& req) { return exchangeDeviceToken(req); });
  server_.Handle("POST", "/api/peers/register", [this](const Request& req) { return registerPeer(req); });
  server_.Handle("GET", "/api/peers/config", [this](const Request& req) { return peerConfig(req); });
  server_.Handle("POST", "/api/peers/connectivity", [this](const Request& req) { return connectivity(req); });
  server_.Handle("GET", "/api/stun/servers", [this](const Request& req) { return stunServers(req); });
  server_.HandleUpgrade("GET", "/api/signal/{id}", [this](const Request& req, std::shared_ptr<UpgradedConnection> c) {
    openSignal(req, std::move(c));
  });
  server_.Handle("GET", "/api/me", [this](const Request& req) { return me(req); });
  server_.Handle("PATCH", "/api/me", [this](const Request& req) { return updateMe(req); });
  server_.Handle("POST", "/api/profiles/lookup", [this](const Request& req) { return lookupProfiles(req); });
  server_.Handle("GET", "/api/devices", [this](const Request& req) { return listDevices(req); });
  server_.Handle("DELETE", "/api/devices/{id}", [this](const Request& req) { return revokeDevice(req); });
  server_.Handle("POST", "/api/auth/desktop/magic", [this](const Request& req) { return magicLink(req); });
  server_.Handle("GET", "/api/auth/desktop/oauth/{provider}",
                 [this](const Request& req) { return providerSignIn(req); });
  server_.Handle("POST", "/api/auth/desktop/exchange", [this](const Request& req) { return exchangeLoginCode(req); });
}

// ---- Set-up by the test. ----

void ControlPlane::AddUser(const std::string& id, const std::string& displayName,
                           const std::vector<std::string>& tokens) {
  std::lock_guard lk(mu_);
  users_[id] = User{id, displayName};
  for (const auto& t : tokens) userTokens_[t] = id;
}

void ControlPlane::AddUserToken(std::string token) { AddUserToken(kUserID, std::move(token)); }

void ControlPlane::AddUserToken(const std::string& userId, std::string token) {
  std::lock_guard lk(mu_);
  // An unknown user is created with the id as display name; a user added earlier keeps the name it
  // has.
  if (!users_.count(userId)) users_[userId] = User{userId, userId};
  userTokens_[std::move(token)] = userId;
}

// The key is taken as given, without the validKey check that enroll makes. An empty deviceToken
// asks storeDevice to generate one.
ControlPlane::Device ControlPlane::AddDevice(const std::string& userId, const std::string& publicKey,
                                             const std::string& name, std::string deviceToken) {
  std::lock_guard lk(mu_);
  Device dev;
  dev.userId = userId;
  dev.publicKey = publicKey;
  dev.name = name;
  dev.deviceToken = std::move(deviceToken);
  return storeDevice(std::move(dev));
}

ControlPlane::Device ControlPlane::storeDevice(Device dev) {
  // 24 random bytes become 48 hex digits after the prefix.
  if (dev.deviceToken.empty()) dev.deviceToken = std::string(kDeviceTokenPrefix) + HexEncode(RandomBytes(24));
  dev.createdAt = UnixNow();
  // Enrolling a known key again keeps its id and issues a new token.
  auto it =
      std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.publicKey == dev.publicKey; });
  // The old record is replaced as a whole apart from its id, so a revokedAt or lastUsed set
  // earlier does not carry over unless the caller put it in dev.
  if (it != devices_.end()) {
    dev.id = it->id;
    *it = dev;
  } else {
    // Numbered from the current size: the first device is dev-1, and enrolling a known key again
    // uses up no number. The ids stay unique as long as entries are not removed from devices_.
    dev.id = "dev-" + std::to_string(devices_.size() + 1);
    devices_.push_back(dev);
  }
  return dev;
}

void ControlPlane::AddNetwork(const std::string& id, const std::vector<std::string>& memberUserIds) {
  std::lock_guard lk(mu_);
  // Replaces the member list of a known network; it does not add to it.
  networks_[id] = memberUserIds;
}

// Routes are stored by public key and looked up when a configuration is built, so one may be set
// before its peer registers, and a change shows in the next fetch.
void ControlPlane::SetPeerRoute(const std::string& publicKey, PeerRoute route) {
  std::lock_guard lk(mu_);
  routes_[publicKey] = std::move(route);
}

void ControlPlane::SetDefaultDERPURL(std::string url) {
  std::lock_guard lk(mu_);
  defaultDERPURL_ = std::move(url);
}

void ControlPlane::SetRelays(std::vector<Relay> relays) {
  std::lock_guard lk(mu_);
  relays_ = std::move(relays);
}

void ControlPlane::SetExtraPeerRecords(std::vector<ordered_json> records) {
  std::lock_guard lk(mu_);
  extraPeerRecords_ = std::move(records);
}

void ControlPlane::SetSTUNServers(std::vector<STUNServer> servers) {
  std::lock_guard lk(mu_);
  stunServers_ = std::move(servers);
}

// Applies to tokens issued from now on; those already handed out keep the expiry they were given.
void ControlPlane::SetAccessTokenTTL(std::chrono::seconds ttl) {
  std::lock_guard lk(mu_);
  accessTokenTTL_ = ttl;
}

void ControlPlane::ExpireAccessTokens() {
  std::lock_guard lk(mu_);
  // Changes the stored expiry, which is what callerOf checks; the exp claim inside the token text
  // keeps its old value. User tokens have no expiry and go on working, and a device can still
  // exchange its device token for a new access token.
  for (auto& t : accessTokens_) t.expiresAt = 0;
}

std::optional<std::string> ControlPlane::UserOf(const Request& req) const {
  std::lock_guard lk(mu_);
  auto caller = bearer(req);
  if (!caller) return std::nullopt;
  return caller->userId;
}

std::optional<ControlPlane::User> ControlPlane::FindUser(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::vector<ControlPlane::Device> ControlPlane::Devices() const {
  std::lock_guard lk(mu_);
  return devices_;
}

std::vector<ControlPlane::Peer> ControlPlane::Peers() const {
  std::lock_guard lk(mu_);
  return peers_;
}

std::vector<ControlPlane::AccessToken> ControlPlane::AccessTokens() const {
  std::lock_guard lk(mu_);
  return accessTokens_;
}

std::vector<json> ControlPlane::Reports() const {
  std::lock_guard lk(mu_);
  return reports_;
}

size_t ControlPlane::ReportsFrom(const std::string& userId) const {
  std::lock_guard lk(mu_);
  auto it = reportsFrom_.find(userId);
  // Looked up with find, as operator[] would insert an entry and cannot be used in a const method.
  return it != reportsFrom_.end() ? it->second : 0;
}

size_t ControlPlane::ConfigFetches(const std::string& publicKey) const {
  std::lock_guard lk(mu_);
  auto it = configFetches_.find(publicKey);
  return it != configFetches_.end() ? it->second : 0;
}

// ---- Who is asking. ----

std::optional<ControlPlane::Caller> ControlPlane::callerOf(const std::string& token) const {
  // Refused before the lookups, so an empty bearer value matches nobody, whatever tokens are
  // stored.
  if (token.empty()) return std::nullopt;
  if (auto it = userTokens_.find(token); it != userTokens_.end()) return Caller{it->second, token};
  int64_t now = UnixNow();
  for (const auto& t : accessTokens_) {
    // The expiry second itself no longer counts: a token with expiresAt 1000 is refused when now
    // is 1000.
    if (t.token != token || t.expiresAt <= now) continue;
    auto dev = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == t.deviceId; });
    // Revoking a device cuts off access tokens it already holds, not just new exchanges. A token
    // without a device id finds no device here and passes.
    if (dev != devices_.end() && dev->revokedAt != 0) return std::nullopt;
    return Caller{t.userId, token};
  }
  return std::nullopt;
}

std::optional<ControlPlane::Caller> ControlPlane::bearer(const Request& req) const {
  std::string auth = req.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched exactly, capital B and one space included, so "bearer x" is treated as
  // having no token.
  if (!auth.starts_with(kBearer)) return std::nullopt;
  return callerOf(auth.substr(kBearer.size()));
}

std::vector<std::string> ControlPlane::reachableUsers(const std::string& userId) const {
  // Starts with the user itself, so a user in no network still reaches their own devices. Sharing
  // goes one step: with networks {A, B} and {B, C}, A reaches B but not C. The set drops users who
  // share several networks.
  std::set<std::string> users{userId};
  for (const auto& [id, members] : networks_) {
    if (std::find(members.begin(), members.end(), userId) == members.end()) continue;
    users.insert(members.begin(), members.end());
  }
  return {users.begin(), users.end()};
}

// ---- Routes. ----

std::optional<ControlPlane::Caller> ControlPlane::signedInCaller(const Request& req) const {
  auto caller = bearer(req);
  // A missing caller and the holder of a user token are both returned as they are; what remains is
  // an access token, whose record decides.
  if (!caller || userTokens_.contains(caller->token)) return caller;
  auto t = std::find_if(accessTokens_.begin(), accessTokens_.end(),
                        [&](const AccessToken& a) { return a.token == caller->token; });
  // An access token bound to a device is turned away; one with an empty deviceId stands for a
  // user's own sign-in.
  if (t == accessTokens_.end() || !t->deviceId.empty()) return std::nullopt;
  return caller;
}

ControlPlane::AccessToken ControlPlane::issueAccessToken(const std::string& userId, const std::string& deviceId) {
  AccessToken t;
  t.userId = userId;
  t.deviceId = deviceId;
  // The same expiry goes into the record and the token's exp claim, so client and server agree on
  // it at issue.
  t.expiresAt = UnixNow() + accessTokenTTL_.count();
  t.token = newAccessToken(t.userId, t.expiresAt);
  accessTokens_.push_back(t);
  return t;
}

Reply ControlPlane::enroll(const Request& req) {
  // With exceptions off, malformed JSON yields a value that is not an object. It is rejected after
  // the caller check, so a bad body without a valid token gets 401, not 400.
  auto body = json::parse(req.body, nullptr, false);
  std::lock_guard lk(mu_);
  // Only a signed-in user enrols devices, not a device's own access token.
  auto caller = signedInCaller(req);
  if (!caller) return JsonError(401, "unauthorized");
  if (!body.is_object()) return JsonError(400, "invalid request body");
  auto pk = body.find("public_key");
  if (pk == body.end() || !pk->is_string()) return JsonError(400, "public_key is required");
  if (!validKey(*pk)) return JsonError(400, "invalid public key");

  Device dev;
  dev.publicKey = pk->get<std::string>();
  dev.name = TextMember(body, "name");
  dev.userToken = caller->token;
  dev.userId = caller->userId;
  // The stored copy comes back with the id, creation time and device token that the reply needs.
  dev = storeDevice(std::move(dev));
  return JsonReply(ordered_json{
      {"id", dev.id},
      {"public_key", dev.publicKey},
      {"name", dev.name},
      {"created_at", dev.createdAt},
      {"last_used", nullptr},
      {"revoked_at", nullptr},
      {"device_token", dev.deviceToken},
  });
}

// No Authorization header is looked at: the device token in the body is the credential.
Reply ControlPlane::exchangeDeviceToken(const Request& req) {
  auto body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return JsonError(400, "invalid request body");
  std::string deviceToken = TextMember(body, "device_token");
  std::lock_guard lk(mu_);
  auto dev = std::find_if(devices_.begin(), devices_.end(),
                          [&](const Device& d) { return !deviceToken.empty() && d.deviceToken == deviceToken; });
  if (dev == devices_.end()) return JsonError(401, "invalid device token");
  // Unknown and revoked devices both get 401, but with different messages, and a revoked one
  // leaves lastUsed untouched.
  if (dev->revokedAt != 0) return JsonError(401, "device revoked");
  dev->lastUsed = UnixNow();
  AccessToken t = issueAccessToken(dev->userId, dev->id);
  return JsonReply(ordered_json{{"token", t.token}, {"user_id", t.userId}, {"expires_at", t.expiresAt}});
}

// The number belongs to the public key, so a peer that registers again keeps both addresses. Both
// are derived from that one number, and neither depends on the user.
void ControlPlane::assignAddresses(Peer& p) {
  auto it = addressIndex_.find(p.publicKey);
  if (it == addressIndex_.end()) {
    // Host numbers ending in .0 or .255 are left out, as some stacks take
    // them for network or broadcast addresses.
    do nextAddress_++;
    while ((nextAddress_ & 0xff) == 0 || (nextAddress_ & 0xff) == 0xff);
    it = addressIndex_.emplace(p.publicKey, nextAddress_).first;
  }
  uint32_t n = it->second;
  // The number is added to the base, so 257 ends the IPv4 address in 1.1. The u suffix matters:
  // 198 shifted left by 24 does not fit a signed 32-bit int.
  uint32_t v4 = (198u << 24 | 18u << 16) + n;
  p.ip4 = fmt::format("{}.{}.{}.{}", v4 >> 24, (v4 >> 16) & 0xff, (v4 >> 8) & 0xff, v4 & 0xff);
  // An IPv6 group holds 16 bits, so a larger number is split in two: 257 is written as 101, while
  // 65537 becomes 1:1.
  p.ip6 = n > 0xffff ? fmt::format("fd7a:686c:766e::{:x}:{:x}", n >> 16, n & 0xffff)
                     : fmt::format("fd7a:686c:766e::{:x}", n);
}

// Addresses are filled in before the copy into peers_, so the stored peer and the returned one
// agree. A known key keeps its id, and its other fields are replaced by the new registration.
ControlPlane::Peer ControlPlane::storePeer(Peer p) {
  assignAddresses(p);
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& q) { return q.publicKey == p.publicKey; });
  if (it != peers_.end()) {
    p.id = it->id;
    *it = p;
  } else {
    p.id = "peer-" + std::to_string(peers_.size() + 1);
    peers_.push_back(p);
  }
  return p;
}

ControlPlane::Peer ControlPlane::AddPeer(const std::string& userId, const std::string& publicKey,
                                         const std::string& derpNodeKey) {
  Peer p;
  p.userId = userId;
  p.publicKey = publicKey;
  p.platform = "linux";
  p.derpNodeKey = derpNodeKey;
  p.lastSeen = UnixNow();
  // Mirrors the members a registering client would send, so a test reading Peers() finds a body
  // here too.
  p.body = json{{"public_key", publicKey}, {"platform", p.platform}, {"derp_node_key", derpNodeKey}};
  std::lock_guard lk(mu_);
  return storePeer(std::move(p));
}

Reply ControlPlane::registerPeer(const Request& req) {
  auto body = json::parse(req.body, nullptr, false);
  std::lock_guard lk(mu_);
  // Unlike enroll, this takes a device's own access token as well as a user's.
  auto caller = bearer(req);
  if (!caller) return JsonError(401, "unauthorized");
  if (!body.is_object()) return JsonError(400, "invalid request body");
  // A missing public_key turns into null and fails validKey, so the lookups below can count on a
  // string being there.
  if (!validKey(body.value("public_key", json()))) return JsonError(400, "invalid public key");

  Peer p;
  p.publicKey = body["public_key"].get<std::string>();
  p.userId = caller->userId;
  p.name = TextMember(body, "name");
  p.platform = TextMember(body, "platform");
  p.derpNodeKey = TextMember(body, "derp_node_key");
  p.wgEndpoint = TextMember(body, "wg_endpoint");
  p.lastSeen = UnixNow();
  // The request is kept whole, so a test can check members that are not copied into fields.
  p.body = body;
  p = storePeer(std::move(p));
  return JsonReply(ordered_json{{"peer",
                                 {{"id", p.id},
                                  {"user_id", p.userId},
                                  {"public_key", p.publicKey},
                                  {"name", p.name},
                                  {"platform", p.platform},
                                  {"ip4", p.ip4},
                                  {"ip6", p.ip6}}},
                                {"config", ""}});
}

ordered_json ControlPlane::peerEntry(const Peer& p) const {
  PeerRoute route;
  if (auto it = routes_.find(p.publicKey); it != routes_.end()) route = it->second;
  // A derpURL set in the route wins even when it is empty, which lets a test drop derp_url for one
  // peer. The default is used just for peers that registered a derp_node_key.
  std::string derpURL = route.derpURL.value_or(p.derpNodeKey.empty() ? "" : defaultDERPURL_);
  std::string displayName;
  if (auto u = users_.find(p.userId); u != users_.end()) displayName = u->second.displayName;
  ordered_json e = {{"id", p.id},   {"user_id", p.userId}, {"public_key", p.publicKey},
                    {"ip4", p.ip4}, {"ip6", p.ip6},        {"name", p.name}};
  // Optional members are left out when empty, as the real control plane does.
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) e[key] = v;
  };
  optional("display_name", displayName);
  if (p.lastSeen != 0) e["last_seen"] = p.lastSeen;
  optional("derp_node_key", p.derpNodeKey);
  // The same rule as for derpURL: an endpoint set in the route, even an empty one, hides what the
  // peer reported.
  optional("endpoint", route.endpoint.value_or(p.wgEndpoint));
  optional("derp_url", derpURL);
  optional("next_hop_public_key", route.nextHopPublicKey.value_or(""));
  return e;
}

Reply ControlPlane::peerConfig(const Request& req) {
  std::string roomID = QueryValues::Parse(req.query).Get("room_id");
  std::string requester = req.Header("X-Peer-Public-Key");
  std::lock_guard lk(mu_);
  auto caller = bearer(req);
  if (!caller) return JsonError(401, "unauthorized");
  // Counted once the caller is known but before the network is checked, so fetches that end in 404
  // or 403 count too, while a 401 does not.
  configFetches_[requester]++;
  std::vector<std::string> users;
  if (!roomID.empty()) {
    auto net = networks_.find(roomID);
    if (net == networks_.end()) return JsonError(404, "network not found");
    // With a room_id the list is limited to that network's members, and the caller has to be one
    // of them; without it, members of all the caller's networks are taken together.
    users = net->second;
    if (std::find(users.begin(), users.end(), caller->userId) == users.end()) {
      return JsonError(403, "not a member of this network");
    }
  } else {
    users = reachableUsers(caller->userId);
  }
  // Created as an array so that having no peers is sent as [] and not as null.
  ordered_json peers = ordered_json::array();
  for (const auto& p : peers_) {
    // A peer is not listed to itself, though other devices of the same user are.
    if (p.publicKey == requester) continue;
    if (std::find(users.begin(), users.end(), p.userId) == users.end()) continue;
    peers.push_back(peerEntry(p));
  }
  // Added as they stand, past the membership and requester filters, so a test can present records
  // that registration would not produce.
  for (const auto& r : extraPeerRecords_) peers.push_back(r);
  ordered_json relays = ordered_json::array();
  for (const auto& r : relays_) relays.push_back({{"hostname", r.hostname}, {"port", r.port}, {"region", r.region}});
  return JsonReply(ordered_json{{"peers", peers}, {"relays", relays}});
}

Reply ControlPlane::connectivity(const Request& req) {
  auto body = json::parse(req.body, nullptr, false);
  std::lock_guard lk(mu_);
  auto caller = bearer(req);
  if (!caller) return JsonError(401, "unauthorized");
  if (!body.is_object()) return JsonError(400, "invalid request body");
  // Reports from all users share one list in order of arrival; the count per user is kept beside
  // it, as the stored body does not record who sent it. Rejected requests reach neither.
  reports_.push_back(std::move(body));
  reportsFrom_[caller->userId]++;
  return Reply::Json(200, "{}");
}

Reply ControlPlane::stunServers(const Request& req) {
  std::lock_guard lk(mu_);
  // Any valid user or access token will do; the list is the same for everyone.
  if (!bearer(req)) return JsonError(401, "unauthorized");
  ordered_json servers = ordered_json::array();
  for (const auto& s : stunServers_) servers.push_back({{"host", s.host}, {"port", s.port}, {"region", s.region}});
  return JsonReply(ordered_json{{"servers", servers}, {"source", "stand-in"}});
}

}  // namespace holvane::testsupport
