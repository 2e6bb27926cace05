/*
 * Turns the bridge's account method names into authenticated HTTP calls. A method that amounts to
 * one call is a row of a constant table; callRow fills in its path, builds its body and hands both
 * to authedJSON, whose decoded reply is the result. Methods that must decide something first, such
 * as answering without a call or building a query, have functions of their own. AddAccountMethods
 * registers both kinds, and an id that cannot be a path segment fails the method before anything
 * is sent.
 */
#include "holvane-desktop-bridge/account_methods.h"

#include <cstdint>
#include <optional>

#include "base/numbers.h"
#include "base/strings.h"
#include "holvane-desktop-bridge/api.h"
#include "holvane-desktop-bridge/params.h"

namespace holvane::bridge {

const Error kErrDeviceIDRequired = Error::Named("device id required");

namespace {

using nlohmann::json;
using Body = std::optional<json>;

// The invites the desktop application hands out: valid for seven days and
// for any number of joins (0: no limit), so that one link serves a group.
constexpr int64_t kInviteLifetimeSeconds = 7 * 24 * 60 * 60;
constexpr int64_t kInviteMaxUses = 0;

// A room made without a type: the desktop application's rooms are voice
// rooms unless it asks for a text room.
constexpr const char* kDefaultRoomType = "voice";

// The first page of a room's messages, when the page names no limit.
constexpr double kDefaultMessageLimit = 50;

enum class Server { kControl, kService };

const std::string& baseURL(const Bridge& b, Server s) { return s == Server::kControl ? b.controlURL : b.serviceURL; }

// A method that is one call: its server, HTTP method, path ("{name}" is the
// idSegment of the parameter `name`) and body (none when null).
struct Row {
  const char* name;
  Server server;
  const char* httpMethod;
  const char* path;
  // A plain function pointer, so a builder is either a named function or a lambda without
  // captures.
  Body (*body)(const Params&);
};

// Carries only what is to change: a blank name is left out, so a request with neither member sends
// {} and not an empty name.
Body roomUpdate(const Params& p) {
  json body = json::object();
  if (std::string name = stringParam(p, "name"); !name.empty()) body["name"] = name;
  // "position" whenever the member is there: a number truncated, anything
  // else 0.
  if (auto it = p.find("position"); it != p.end()) {
    // Truncation goes toward zero: 2.9 becomes 2 and -1.5 becomes -1. A null or "x" is sent as 0,
    // not left out.
    body["position"] = it->is_number() ? TruncateToInt<int64_t>(it->get<double>()) : 0;
  }
  return body;
}

// "content" is sent even when empty, since a message may consist of attachments alone;
// "attachments" appears only if a usable id remains, so [" ",""] adds no member.
Body messageSend(const Params& p) {
  json body = {{"content", stringParam(p, "content")}};
  if (auto attachments = stringSliceParam(p, "attachments"); !attachments.empty()) body["attachments"] = attachments;
  return body;
}

// Unlike roomUpdate, this sends an empty name too, and a type of blanks counts as no type.
Body roomCreate(const Params& p) {
  std::string type = stringParam(p, "type");
  return json{{"name", stringParam(p, "name")}, {"type", type.empty() ? kDefaultRoomType : type}};
}

const Row kRows[] = {
    {"profile.update", Server::kControl, "PATCH", "/api/me",
     [](const Params& p) -> Body {
       // One pair whose first item is a string: the JSON library reads these braces as an object
       // with one member, not as an array. A missing parameter is sent as "".
       return json{{"display_name", stringParam(p, "display_name")}};
     }},
    {"lobbies.list", Server::kService, "GET", "/api/lobbies", nullptr},
    {"lobbies.create", Server::kService, "POST", "/api/lobbies",
     [](const Params& p) -> Body {
       return json{{"name", stringParam(p, "name")}};
     }},
    {"lobbies.join", Server::kService, "POST", "/api/lobbies/{lobby_id}/join",
     [](const Params& p) -> Body {
       return json{{"code", stringParam(p, "code")}};
     }},
    {"lobbies.invite", Server::kService, "POST", "/api/lobbies/{lobby_id}/invites",
     [](const Params&) -> Body {
       // The lobby id goes into the path only; the body is the same for each invite, with 7 * 24 *
       // 60 * 60 = 604800 seconds.
       return json{{"expires_in_seconds", kInviteLifetimeSeconds}, {"max_uses", kInviteMaxUses}};
     }},
    {"lobbies.members", Server::kService, "GET", "/api/lobbies/{lobby_id}/members", nullptr},
    {"presence.update", Server::kService, "POST", "/api/presence",
     [](const Params& p) -> Body {
       return json{{"voice_room_id", stringParam(p, "voice_room_id")}};
     }},
    {"presence.leave", Server::kService, "DELETE", "/api/presence", nullptr},
    {"rooms.create", Server::kService, "POST", "/api/lobbies/{lobby_id}/rooms", roomCreate},
    {"rooms.update", Server::kService, "PATCH", "/api/rooms/{room_id}", roomUpdate},
    {"rooms.delete", Server::kService, "DELETE", "/api/rooms/{room_id}", nullptr},
    {"messages.send", Server::kService, "POST", "/api/rooms/{room_id}/messages", messageSend},
    {"messages.delete", Server::kService, "DELETE", "/api/rooms/{room_id}/messages/{message_id}", nullptr},
    {"files.list", Server::kService, "GET", "/api/rooms/{room_id}/files", nullptr},
};

// The path comes first, so a bad id returns before a body is built or a request made. A row
// without a builder passes nullopt, and the request then has neither body nor Content-Type.
Result<Value> callRow(Bridge& b, const Row& row, const Params& p) {
  auto path = fillPath(row.path, p);
  if (!path) return Fail(path.error());
  return authedJSON(b, row.httpMethod, baseURL(b, row.server), *path, row.body ? row.body(p) : std::nullopt);
}

Result<Value> lookupProfiles(Bridge& b, const Params& p) {
  auto ids = stringSliceParam(p, "user_ids");
  // With no usable id, as for ["", " "] or a plain string in place of the list, the answer is an
  // empty list in the "profiles" member, without a request.
  if (ids.empty()) return SortedObject({{"profiles", Value::array()}});
  return authedJSON(b, "POST", b.controlURL, "/api/profiles/lookup", json{{"user_ids", ids}});
}

Result<Value> listMessages(Bridge& b, const Params& p) {
  // A limit that is missing or not a number becomes 50, 20.7 becomes 20 and 1e300 the largest
  // int64_t. Zero and negative values pass through, and messagesPath then leaves the limit out.
  int64_t limit = TruncateToInt<int64_t>(numberParam(p, "limit", kDefaultMessageLimit));
  auto path = messagesPath(stringParam(p, "room_id"), stringParam(p, "before"), limit);
  if (!path) return Fail(path.error());
  return authedJSON(b, "GET", b.serviceURL, *path, std::nullopt);
}

}  // namespace

Result<Value> revokeDevice(Bridge& b, std::string_view id) {
  std::string_view trimmed = TrimUnicodeSpace(id);
  // idSegment accepts an empty id, so without this check the DELETE would go to "/api/devices/"
  // with no device named.
  if (trimmed.empty()) return Fail(kErrDeviceIDRequired);
  auto segment = idSegment(trimmed);
  if (!segment) return Fail(segment.error());
  return authedJSON(b, "DELETE", b.controlURL, "/api/devices/" + *segment, std::nullopt);
}

Result<Value> listDevices(Bridge& b) { return authedJSON(b, "GET", b.controlURL, "/api/devices", std::nullopt); }

void AddAccountMethods(MethodTable& table) {
  for (const Row& row : kRows) {
    // `row` refers to an element of kRows, which has static storage, so the captured reference
    // stays valid after the loop and for as long as the table is used.
    table.Add(row.name, [&row](Bridge& b, const Params& p) { return callRow(b, row, p); });
  }
  table.Add("profiles.lookup", lookupProfiles);
  table.Add("messages.list", listMessages);
  table.Add("devices.list", [](Bridge& b, const Params&) { return listDevices(b); });
  table.Add("devices.revoke", [](Bridge& b, const Params& p) { return revokeDevice(b, stringParam(p, "id")); });
}

}  // namespace holvane::bridge
