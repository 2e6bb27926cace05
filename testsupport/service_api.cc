/*
 * Answers the service's lobby, room, message and presence requests from memory. The constructor
 * registers the routes behind one wrapper, which identifies the caller through the control plane,
 * parses a JSON body where one is due and calls the handler. The handlers here check their input,
 * then lock mu_ for as long as they read or change state. The test's set-up and inspection methods
 * take the same lock, while the lower-case helpers they share with the handlers expect it to be
 * held already. When a lobby gains a room or a member, the control plane is told who belongs to
 * its voice rooms' networks.
 */
#include "testsupport/service_api.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/url.h"
#include "testsupport/json_replies.h"

namespace holvane::testsupport {

// The records' JSON forms, in the order the service writes them.
using jsonrecord::RecordRef;

// These overloads have the same parameter list, so the constraint alone decides which record each
// one serves; a new record type needs its own.
template <typename S, typename V>
requires RecordRef<S, ServiceAPI::Lobby>
void Members(S& r, V& v) {
  v("id", r.id);
  v("name", r.name);
  v("owner_id", r.ownerId);
  v("created_at", r.createdAt);
}

template <typename S, typename V>
requires RecordRef<S, ServiceAPI::Member>
void Members(S& r, V& v) {
  v("user_id", r.userId);
  v("role", r.role);
  v("joined_at", r.joinedAt);
}

template <typename S, typename V>
requires RecordRef<S, ServiceAPI::Room>
void Members(S& r, V& v) {
  v("id", r.id);
  v("lobby_id", r.lobbyId);
  v("name", r.name);
  v("type", r.type);
  v("position", r.position);
  v("vpn_namespace", r.vpnNamespace);
  v("created_at", r.createdAt);
}

// The attachments field is a single string: the JSON text of a list of file ids, or empty text
// when the message has none. A reader has to parse it a second time to get the ids.
template <typename S, typename V>
requires RecordRef<S, ServiceAPI::Message>
void Members(S& r, V& v) {
  v("id", r.id);
  v("room_id", r.roomId);
  v("user_id", r.userId);
  v("content", r.content);
  v("attachments", r.attachments);
  v("created_at", r.createdAt);
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Where an upload to the service's own storage sends its bytes.
constexpr const char* kContentPattern = "/api/rooms/{room}/files/{file}/content";

// Messages a list answers when the caller names no limit, and at most.
constexpr int64_t kDefaultMessageLimit = 50;
// A larger request is lowered to this and not refused: limit=500 acts as limit=100.
constexpr int64_t kMaxMessageLimit = 100;
// The longest message text, in characters: the desktop composer's limit.
constexpr size_t kMaxMessageChars = 4000;
// The longest lobby or room name, in characters: the desktop's name field
// takes as many (a Chinese character is three bytes of UTF-8).
constexpr size_t kMaxNameChars = 80;
// The longest invite lifetime the service grants: 30 days.
constexpr int64_t kMaxInviteSeconds = 30 * 24 * 60 * 60;

Reply okReply() { return JsonReply({{"ok", true}}); }

// The characters of UTF-8 text: the bytes that begin one.
size_t characters(const std::string& s) {
  // In UTF-8 the second and later bytes of a character have the form 10xxxxxx, so masking with
  // 0xC0 gives 0x80 for them and something else for a first byte. For the two bytes C3 A9 the
  // masks give C0 and 80, which counts as one character.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The "name" of a lobby or room, trimmed, and the refusal of one that is
// empty or too long.
std::string nameOf(const json& body) { return std::string(TrimSpace(TextMember(body, "name"))); }
// Expects a name that nameOf has trimmed, so one made of spaces alone arrives empty and is
// refused. The limit itself is allowed: 80 characters pass and 81 do not.
std::optional<Reply> refuseName(const std::string& name) {
  if (name.empty()) return JsonError(400, "name is required");
  if (characters(name) > kMaxNameChars) return JsonError(400, "name is too long");
  return std::nullopt;
}

// Any other role text, including one a test made up in AddMember, has the rights of a plain
// member.
bool manages(const std::string& role) { return role == "owner" || role == "admin"; }

// An integer member: absent gives `fallback`; anything but a whole number
// gives nothing.
std::optional<int64_t> intMember(const json& body, const char* key, int64_t fallback) {
  // A key that is present with null does not count as absent: it gives nothing, as do 2.5 and the
  // text "3", and the callers turn that into a 400.
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

}  // namespace

ServiceAPI::~ServiceAPI() {
  server_.RunOnIoThread([] {});
}

ServiceAPI::ServiceAPI(HttpServer& server, ControlPlane& control) : server_(server), control_(control) {
  // Every route takes a caller that the control plane knows; those that
  // take a body take a JSON object.
  enum class Body { kNone, kObject };
  // The checks run in a fixed order: an unknown caller gets 401 before the body is looked at, and
  // a bad body gets 400 before the handler runs. Routes without Body::kObject hand the handler an
  // empty object as c.body. The closure keeps `this`, so a request can only be served while this
  // object lives.
  auto route = [this](const char* method, const char* pattern, Reply (ServiceAPI::*handler)(const Call&),
                      Body body = Body::kNone) {
    server_.Handle(method, pattern, [this, handler, body](const Request& req) {
      auto user = control_.UserOf(req);
      if (!user) return JsonError(401, "unauthorized");
      Call c{req, *user, nlohmann::json::object()};
      if (body == Body::kObject) {
        auto parsed = JsonObjectBody(req);
        if (!parsed) return JsonError(400, "invalid request body");
        c.body = std::move(*parsed);
      }
      return (this->*handler)(c);
    });
  };
  route("GET", "/api/lobbies", &ServiceAPI::listLobbies);
  route("POST", "/api/lobbies", &ServiceAPI::createLobby, Body::kObject);
  route("POST", "/api/lobbies/{lobby}/join", &ServiceAPI::joinLobby, Body::kObject);
  route("POST", "/api/lobbies/{lobby}/invites", &ServiceAPI::createInvite, Body::kObject);
  route("GET", "/api/lobbies/{lobby}/members", &ServiceAPI::listMembers);
  route("POST", "/api/lobbies/{lobby}/rooms", &ServiceAPI::createRoom, Body::kObject);
  route("PATCH", "/api/rooms/{room}", &ServiceAPI::updateRoom, Body::kObject);
  route("DELETE", "/api/rooms/{room}", &ServiceAPI::deleteRoom);
  route("GET", "/api/rooms/{room}/messages", &ServiceAPI::listMessages);
  route("POST", "/api/rooms/{room}/messages", &ServiceAPI::sendMessage, Body::kObject);
  route("DELETE", "/api/rooms/{room}/messages/{message}", &ServiceAPI::deleteMessage);
  route("GET", "/api/rooms/{room}/files", &ServiceAPI::listFiles);
  route("POST", "/api/rooms/{room}/files", &ServiceAPI::beginUpload, Body::kObject);
  route("PUT", kContentPattern, &ServiceAPI::putContent);
  route("POST", "/api/rooms/{room}/files/{file}/complete", &ServiceAPI::completeUpload, Body::kObject);
  route("GET", "/api/rooms/{room}/files/{file}/download", &ServiceAPI::downloadFile);
  // Uses the same pattern constant as the PUT route above, so that both calls speak of the same
  // path.
  server_.StreamBodies("PUT", kContentPattern, kKeepBytes);
  route("POST", "/api/presence", &ServiceAPI::updatePresence, Body::kObject);
  route("DELETE", "/api/presence", &ServiceAPI::clearPresence);
}

// ---- Set-up by the test. ----

ServiceAPI::Lobby ServiceAPI::AddLobby(const std::string& ownerId, const std::string& name) {
  std::lock_guard lk(mu_);
  return addLobby(ownerId, name);
}

// An unknown lobby is ignored without a word. For a user who is already a member this changes the
// role, which is how a test can promote or demote someone.
void ServiceAPI::AddMember(const std::string& lobbyId, const std::string& userId, const std::string& role) {
  std::lock_guard lk(mu_);
  if (LobbyState* l = findLobby(lobbyId)) addMember(*l, userId, role);
}

// An unknown lobby gives a default Room, so a test that mistypes the id sees a room with an empty
// id.
ServiceAPI::Room ServiceAPI::AddRoom(const std::string& lobbyId, const std::string& name, const std::string& type,
                                     const std::string& vpnNamespace) {
  std::lock_guard lk(mu_);
  LobbyState* l = findLobby(lobbyId);
  return l == nullptr ? Room{} : addRoom(*l, name, type, vpnNamespace);
}

// Neither the room, the author nor the attachment ids are checked here, unlike in sendMessage.
// Both draw on the same counter, so ids stay distinct: 7 gives "msg-000007". The message goes to
// the end of the list whatever createdAt says, and a createdAt of zero means now.
ServiceAPI::Message ServiceAPI::AddMessage(const std::string& roomId, const std::string& userId,
                                           const std::string& content, int64_t createdAt,
                                           const std::vector<std::string>& attachmentIds) {
  std::lock_guard lk(mu_);
  Message m{fmt::format("msg-{:06}", nextMessage_++),
            roomId,
            userId,
            content,
            attachmentIds.empty() ? "" : EncodeJson(json(attachmentIds)).value(),
            createdAt != 0 ? createdAt : UnixNow()};
  messages_[roomId].push_back(m);
  return m;
}

// The third value marks the entry as held, which makes online() disregard its age: the user stays
// online until a presence request of their own replaces or removes the entry.
void ServiceAPI::HoldPresence(const std::string& userId, const std::string& voiceRoomId) {
  std::lock_guard lk(mu_);
  presence_[userId] = Presence{voiceRoomId, UnixNow(), true};
}

std::vector<ServiceAPI::Lobby> ServiceAPI::Lobbies() const {
  std::lock_guard lk(mu_);
  std::vector<Lobby> out;
  for (const auto& l : lobbies_) out.push_back(l.lobby);
  return out;
}

std::vector<ServiceAPI::Member> ServiceAPI::Members(const std::string& lobbyId) const {
  std::lock_guard lk(mu_);
  const LobbyState* l = findLobby(lobbyId);
  return l == nullptr ? std::vector<Member>{} : l->members;
}

std::vector<ServiceAPI::Room> ServiceAPI::Rooms(const std::string& lobbyId) const {
  std::lock_guard lk(mu_);
  std::vector<Room> out;
  std::copy_if(rooms_.begin(), rooms_.end(), std::back_inserter(out),
               [&](const Room& r) { return r.lobbyId == lobbyId; });
  return out;
}

std::vector<ServiceAPI::Message> ServiceAPI::Messages(const std::string& roomId) const {
  std::lock_guard lk(mu_);
  auto it = messages_.find(roomId);
  return it == messages_.end() ? std::vector<Message>{} : it->second;
}

std::vector<ServiceAPI::Invite> ServiceAPI::Invites(const std::string& lobbyId) const {
  std::lock_guard lk(mu_);
  const LobbyState* l = findLobby(lobbyId);
  return l == nullptr ? std::vector<Invite>{} : l->invites;
}

std::optional<ServiceAPI::Presence> ServiceAPI::PresenceOf(const std::string& userId) const {
  std::lock_guard lk(mu_);
  auto it = presence_.find(userId);
  if (it == presence_.end()) return std::nullopt;
  return it->second;
}

// ---- Shared steps. ----

const ServiceAPI::LobbyState* ServiceAPI::findLobby(const std::string& id) const {
  for (const auto& l : lobbies_) {
    if (l.lobby.id == id) return &l;
  }
  return nullptr;
}

// Reuses the const search. Casting the const away is allowed because this overload is only called
// on a non-const object.
ServiceAPI::LobbyState* ServiceAPI::findLobby(const std::string& id) {
  return const_cast<LobbyState*>(std::as_const(*this).findLobby(id));
}

ServiceAPI::Room* ServiceAPI::findRoom(const std::string& id) {
  auto it = std::find_if(rooms_.begin(), rooms_.end(), [&](const Room& r) { return r.id == id; });
  return it == rooms_.end() ? nullptr : &*it;
}

const ServiceAPI::Member* ServiceAPI::memberOf(const LobbyState& l, const std::string& userId) const {
  auto it = std::find_if(l.members.begin(), l.members.end(), [&](const Member& m) { return m.userId == userId; });
  return it == l.members.end() ? nullptr : &*it;
}

// Gives nothing when the caller may go on, otherwise the reply to send. A missing room is told
// apart (404) before membership is looked at (403). After a pass, findRoom and findLobby cannot
// return null for this room while mu_ stays locked, and the handlers rely on that when they
// dereference the results.
std::optional<Reply> ServiceAPI::refuseRoom(const std::string& userId, const std::string& roomId, bool manage) {
  Room* room = findRoom(roomId);
  if (room == nullptr) return JsonError(404, "room not found");
  LobbyState* l = findLobby(room->lobbyId);
  const Member* m = l == nullptr ? nullptr : memberOf(*l, userId);
  if (m == nullptr) return JsonError(403, "not a member of this lobby");
  if (manage && !manages(m->role)) return JsonError(403, "only owners and admins may do that");
  return std::nullopt;
}

// The owner is the first member and joins at the moment of creation; createLobby relies on that
// place. No network needs syncing yet, as a new lobby has no rooms.
ServiceAPI::Lobby ServiceAPI::addLobby(const std::string& ownerId, const std::string& name) {
  LobbyState l;
  // Ids and invite codes in the service's form, which invite links carry
  // and the application checks: 32 and 16 lower-case hex digits.
  l.lobby = Lobby{HexEncode(RandomBytes(16)), name, ownerId, UnixNow()};
  l.members.push_back(Member{ownerId, "owner", l.lobby.createdAt});
  lobbies_.push_back(std::move(l));
  return lobbies_.back().lobby;
}

ServiceAPI::Room ServiceAPI::addRoom(LobbyState& l, const std::string& name, const std::string& type,
                                     const std::string& vpnNamespace) {
  // Positions are counted separately for text and voice rooms, and a new room goes after the
  // highest one in use. With text rooms at 0, 1 and 4 the next gets 5, while the first voice room
  // gets 0. Gaps left by deleted rooms are not filled.
  int64_t position = 0;
  for (const auto& r : rooms_) {
    if (r.lobbyId == l.lobby.id && r.type == type) position = std::max(position, r.position + 1);
  }
  Room r{"room-" + std::to_string(nextRoom_++), l.lobby.id, name, type, position, "", UnixNow()};
  // Only voice rooms get a namespace; it stays empty for text rooms, and syncNetworks goes by
  // that. Without a name from the test, room-3 gets "vpn-room-3".
  if (type == "voice") r.vpnNamespace = vpnNamespace.empty() ? "vpn-" + r.id : vpnNamespace;
  rooms_.push_back(r);
  // Must come after the push_back, because syncNetworks finds the new room by walking rooms_.
  syncNetworks(l);
  return r;
}

// Adding someone twice makes no second entry: the role is replaced, while the place in the list
// and joinedAt stay as they were.
void ServiceAPI::addMember(LobbyState& l, const std::string& userId, const std::string& role) {
  auto it = std::find_if(l.members.begin(), l.members.end(), [&](const Member& m) { return m.userId == userId; });
  if (it != l.members.end()) {
    it->role = role;
  } else {
    l.members.push_back(Member{userId, role, UnixNow()});
  }
  syncNetworks(l);
}

// Hands over the complete member list for each of the lobby's voice rooms, not just what changed,
// so callers must have updated members and rooms_ first. It calls into the control plane with mu_
// locked.
void ServiceAPI::syncNetworks(const LobbyState& l) {
  std::vector<std::string> members;
  for (const auto& m : l.members) members.push_back(m.userId);
  for (const auto& r : rooms_) {
    if (r.lobbyId == l.lobby.id && !r.vpnNamespace.empty()) control_.AddNetwork(r.vpnNamespace, members);
  }
}

// The age must be below the limit: an entry exactly kPresenceTTLSeconds old is already offline.
// Old entries are not removed, they just stop counting.
bool ServiceAPI::online(const std::string& userId) const {
  auto it = presence_.find(userId);
  return it != presence_.end() && (it->second.held || UnixNow() - it->second.updatedAt < kPresenceTTLSeconds);
}

// The member in the entry is the caller's own membership, so the same lobby looks different to an
// owner and to a plain member.
ordered_json ServiceAPI::lobbyEntry(const LobbyState& l, const Member& caller) const {
  ordered_json rooms = ordered_json::array();
  for (const auto& r : rooms_) {
    if (r.lobbyId == l.lobby.id) rooms.push_back(jsonrecord::Encode(r));
  }
  return {{"lobby", jsonrecord::Encode(l.lobby)}, {"member", jsonrecord::Encode(caller)}, {"rooms", rooms}};
}

// ---- Lobbies. ----

Reply ServiceAPI::listLobbies(const Call& c) {
  std::lock_guard lk(mu_);
  ordered_json entries = ordered_json::array();
  for (const auto& l : lobbies_) {
    if (const Member* m = memberOf(l, c.user)) entries.push_back(lobbyEntry(l, *m));
  }
  return JsonReply({{"lobbies", entries}});
}

Reply ServiceAPI::createLobby(const Call& c) {
  std::string name = nameOf(c.body);
  if (auto bad = refuseName(name)) return *bad;
  std::lock_guard lk(mu_);
  Lobby lobby = addLobby(c.user, name);
  LobbyState* l = findLobby(lobby.id);
  // The front member is the owner that addLobby has just put there, which is the caller.
  return JsonReply(lobbyEntry(*l, l->members.front()), 201);
}

Reply ServiceAPI::joinLobby(const Call& c) {
  std::string code = TextMember(c.body, "code");
  std::lock_guard lk(mu_);
  LobbyState* l = findLobby(PathParam(c.req, "lobby"));
  if (l == nullptr) return JsonError(404, "lobby not found");
  // A member joining again keeps its role and uses no invite.
  if (const Member* m = memberOf(*l, c.user)) return JsonReply(lobbyEntry(*l, *m));
  int64_t now = UnixNow();
  // An empty code never matches. An invite ends at the second it expires, and a maxUses of 0 means
  // no limit; with a maxUses of 2 it serves while uses is 0 or 1 and is refused at 2.
  auto invite = std::find_if(l->invites.begin(), l->invites.end(), [&](const Invite& i) {
    return !code.empty() && i.code == code && i.expiresAt > now && (i.maxUses == 0 || i.uses < i.maxUses);
  });
  if (invite == l->invites.end()) return JsonError(403, "invalid or expired invite code");
  invite->uses++;
  addMember(*l, c.user, "member");
  // The member is looked up afresh because it was only added on the line before; the earlier
  // search found none.
  return JsonReply(lobbyEntry(*l, *memberOf(*l, c.user)));
}

Reply ServiceAPI::createInvite(const Call& c) {
  // Without the member an invite lasts a day, 86400 seconds. Zero and negative lifetimes are
  // refused, and exactly 30 days, 2592000 seconds, is still granted.
  auto lifetime = intMember(c.body, "expires_in_seconds", 24 * 60 * 60);
  auto maxUses = intMember(c.body, "max_uses", 0);
  if (!lifetime || *lifetime <= 0 || *lifetime > kMaxInviteSeconds) return JsonError(400, "invalid expires_in_seconds");
  if (!maxUses || *maxUses < 0) return JsonError(400, "invalid max_uses");
  std::lock_guard lk(mu_);
  LobbyState* l = findLobby(PathParam(c.req, "lobby"));
  if (l == nullptr) return JsonError(404, "lobby not found");
  const Member* m = memberOf(*l, c.user);
  if (m == nullptr) return JsonError(403, "not a member of this lobby");
  if (!manages(m->role)) return JsonError(403, "only owners and admins may do that");
  // Eight random bytes give the 16 hex digits of a code. The last value is the count of uses so
  // far, which joinLobby raises.
  Invite invite{HexEncode(RandomBytes(8)), l->lobby.id, UnixNow() + *lifetime, *maxUses, 0};
  l->invites.push_back(invite);
  return JsonReply(
      {{"code", invite.code}, {"lobby_id", invite.lobbyId}, {"expires_at", invite.expiresAt}, {"max_uses", *maxUses}},
      201);
}

Reply ServiceAPI::listMembers(const Call& c) {
  std::lock_guard lk(mu_);
  LobbyState* l = findLobby(PathParam(c.req, "lobby"));
  if (l == nullptr) return JsonError(404, "lobby not found");
  if (memberOf(*l, c.user) == nullptr) return JsonError(403, "not a member of this lobby");
  ordered_json members = ordered_json::array();
  for (const auto& m : l->members) {
    // Kept in a variable because it also guards the lookup below: at() throws for a user without
    // an entry, and online() is true only when there is one. An expired entry's voice room is
    // reported as empty.
    bool on = online(m.userId);
    members.push_back({{"user_id", m.userId},
                       {"role", m.role},
                       {"online", on},
                       {"voice_room_id", on ? presence_.at(m.userId).voiceRoomId : ""},
                       {"joined_at", m.joinedAt}});
  }
  return JsonReply({{"members", members}});
}

// ---- Rooms. ----

Reply ServiceAPI::createRoom(const Call& c) {
  std::string name = nameOf(c.body);
  std::string type = TextMember(c.body, "type");
  if (auto bad = refuseName(name)) return *bad;
  if (type != "text" && type != "voice") return JsonError(400, "type must be text or voice");
  std::lock_guard lk(mu_);
  LobbyState* l = findLobby(PathParam(c.req, "lobby"));
  if (l == nullptr) return JsonError(404, "lobby not found");
  const Member* m = memberOf(*l, c.user);
  if (m == nullptr) return JsonError(403, "not a member of this lobby");
  if (!manages(m->role)) return JsonError(403, "only owners and admins may do that");
  return JsonReply({{"room", jsonrecord::Encode(addRoom(*l, name, type))}}, 201);
}

// Both members are optional and are checked before anything is changed, so a request with a good
// name and a bad position leaves the room as it was. A new position does not move the other rooms,
// and two rooms may end up sharing one.
Reply ServiceAPI::updateRoom(const Call& c) {
  std::optional<std::string> name;
  if (c.body.contains("name")) {
    name = nameOf(c.body);
    if (auto bad = refuseName(*name)) return *bad;
  }
  std::optional<int64_t> position;
  if (c.body.contains("position")) {
    position = intMember(c.body, "position", 0);
    if (!position || *position < 0) return JsonError(400, "invalid position");
  }
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/true)) return *refused;
  Room* room = findRoom(roomId);
  if (name) room->name = *name;
  if (position) room->position = *position;
  return JsonReply({{"room", jsonrecord::Encode(*room)}});
}

Reply ServiceAPI::deleteRoom(const Call& c) {
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/true)) return *refused;
  std::erase_if(rooms_, [&](const Room& r) { return r.id == roomId; });
  messages_.erase(roomId);
  // The file list has to be read before it is erased, since it holds the ids under which the
  // contents are kept.
  for (const auto& f : files_[roomId]) contents_.erase(f.id);
  files_.erase(roomId);
  return okReply();
}

// ---- Messages. ----

Reply ServiceAPI::listMessages(const Call& c) {
  QueryValues query = QueryValues::Parse(c.req.query);
  int64_t limit = kDefaultMessageLimit;
  if (query.Has("limit")) {
    std::string text = query.Get("limit");
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "10x" stops at the x and is refused. A number too large for
    // the type comes back as the largest one and is then lowered to the maximum.
    if (text.empty() || *end != '\0' || n <= 0) return JsonError(400, "invalid limit");
    limit = std::min<int64_t>(n, kMaxMessageLimit);
  }
  std::string before = query.Get("before");
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  const auto& all = messages_[roomId];
  // `end` is one past the last message to answer. With `before` it is that message itself, which
  // is therefore left out, so a caller can page backwards by passing the oldest id it has.
  auto end = all.end();
  if (!before.empty()) {
    end = std::find_if(all.begin(), all.end(), [&](const Message& m) { return m.id == before; });
    if (end == all.end()) return JsonError(404, "message not found");
  }
  // Steps back by the limit, but not past the first message. Of 120 messages with a limit of 50
  // this answers indexes 70 to 119; `before` set to the one at 70 then gives 20 to 69, and the
  // next page holds the remaining 20. The order stays that of insertion.
  auto begin = end - std::min<int64_t>(limit, end - all.begin());
  ordered_json messages = ordered_json::array();
  for (auto it = begin; it != end; ++it) messages.push_back(jsonrecord::Encode(*it));
  return JsonReply({{"messages", messages}});
}

Reply ServiceAPI::sendMessage(const Call& c) {
  std::string content = TextMember(c.body, "content");
  std::vector<std::string> attachments;
  if (auto it = c.body.find("attachments"); it != c.body.end()) {
    if (!it->is_array()) return JsonError(400, "attachments must be a list");
    for (const auto& a : *it) {
      if (!a.is_string() || a.get_ref<const std::string&>().empty()) return JsonError(400, "invalid attachment");
      attachments.push_back(a.get<std::string>());
    }
  }
  // Either part alone is enough. The text is not trimmed, so a message of spaces counts as one
  // with content.
  if (content.empty() && attachments.empty()) return JsonError(400, "message is empty");
  if (characters(content) > kMaxMessageChars) return JsonError(400, "message is too long");
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  // The room exists here because refuseRoom has just passed under the same lock.
  if (findRoom(roomId)->type != "text") return JsonError(400, "not a text room");
  const auto& files = files_[roomId];
  for (const auto& id : attachments) {
    // An attachment must be a file of this very room; the id of another room's file is unknown
    // here. One bad id refuses the whole message before it is stored.
    if (std::none_of(files.begin(), files.end(), [&](const File& f) { return f.id == id; })) {
      return JsonError(400, "unknown attachment " + id);
    }
  }
  Message m{fmt::format("msg-{:06}", nextMessage_++),
            roomId,
            c.user,
            content,
            attachments.empty() ? "" : EncodeJson(json(attachments)).value(),
            UnixNow()};
  // Appending keeps the list in the order the messages came in, which is what listMessages pages
  // through.
  messages_[roomId].push_back(m);
  return JsonReply({{"message", jsonrecord::Encode(m)}}, 201);
}

Reply ServiceAPI::deleteMessage(const Call& c) {
  std::lock_guard lk(mu_);
  std::string roomId = PathParam(c.req, "room");
  if (auto refused = refuseRoom(c.user, roomId, /*manage=*/false)) return *refused;
  auto& all = messages_[roomId];
  std::string id = PathParam(c.req, "message");
  auto it = std::find_if(all.begin(), all.end(), [&](const Message& m) { return m.id == id; });
  if (it == all.end()) return JsonError(404, "message not found");
  // Neither lookup can fail after refuseRoom. The role is needed only for someone else's message,
  // as authors may delete their own whatever their role.
  const Member* m = memberOf(*findLobby(findRoom(roomId)->lobbyId), c.user);
  if (it->userId != c.user && !manages(m->role))
    return JsonError(403, "only its author, owners and admins may do that");
  all.erase(it);
  return okReply();
}

// ---- Presence. ----

Reply ServiceAPI::updatePresence(const Call& c) {
  std::string voiceRoom = TextMember(c.body, "voice_room_id");
  std::lock_guard lk(mu_);
  if (!voiceRoom.empty()) {
    // Every refusal becomes the same 400, whether the room is missing, the caller is no member or
    // it is a text room. The order of the two tests matters: findRoom is dereferenced only once
    // refuseRoom has found the room.
    if (refuseRoom(c.user, voiceRoom, /*manage=*/false) || findRoom(voiceRoom)->type != "voice") {
      return JsonError(400, "unknown voice room");
    }
  }
  Presence& p = presence_[c.user];
  // Replaces the whole entry, also one set by HoldPresence, and starts its age again from now. An
  // empty voice room means online but in no room.
  p = Presence{voiceRoom, UnixNow()};
  return JsonReply(
      {{"presence", {{"user_id", c.user}, {"voice_room_id", p.voiceRoomId}, {"updated_at", p.updatedAt}}}});
}

Reply ServiceAPI::clearPresence(const Call& c) {
  std::lock_guard lk(mu_);
  // Works for held entries too, and a user without an entry gets the same reply.
  presence_.erase(c.user);
  return okReply();
}

}  // namespace holvane::testsupport
