/*
 * Turns the script text into a checked Script. Each record has a Members overload that pairs JSON
 * keys with fields by calling a visitor; ParseScript runs Script's list once with Keys to learn
 * the section names, and jsonrecord::Decode fills the record. Checks that span several values
 * follow, because StandIn's start-up code relies on them, for instance when it looks up
 * attachments or picks a reply's server.
 */
#include "testsupport/standin/script.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/text_forms.h"

namespace holvane::testsupport {

using jsonrecord::RecordRef;

// The overloads share one name and shape; the RecordRef constraint alone tells which record each
// one serves. The visitor gets the key and a reference to the field, so one list can serve code
// that reads the field and code that fills it.
template <typename S, typename V>
requires RecordRef<S, ScriptControl>
void Members(S& r, V& v) {
  v("port", r.Port);
  v("tls", r.TLS);
  v("access_token_ttl_secs", r.AccessTokenTTLSecs);
  v("default_derp_url", r.DefaultDERPURL);
}

template <typename S, typename V>
requires RecordRef<S, ScriptUser>
void Members(S& r, V& v) {
  v("id", r.ID);
  v("display_name", r.DisplayName);
  v("tokens", r.Tokens);
  v("email", r.Email);
}

template <typename S, typename V>
requires RecordRef<S, ScriptDevice>
void Members(S& r, V& v) {
  v("user", r.User);
  v("name", r.Name);
  v("public_key", r.PublicKey);
  v("device_token", r.DeviceToken);
}

template <typename S, typename V>
requires RecordRef<S, ScriptNetwork>
void Members(S& r, V& v) {
  v("id", r.ID);
  v("members", r.Members);
}

template <typename S, typename V>
requires RecordRef<S, ScriptPeerRoute>
void Members(S& r, V& v) {
  v("public_key", r.PublicKey);
  v("derp_url", r.DERPURL);
  v("endpoint", r.Endpoint);
  v("next_hop_public_key", r.NextHopPublicKey);
}

template <typename S, typename V>
requires RecordRef<S, ScriptRelay>
void Members(S& r, V& v) {
  v("region", r.Region);
  v("port", r.Port);
  v("tls", r.TLS);
  v("external", r.External);
  v("hostname", r.Hostname);
}

template <typename S, typename V>
requires RecordRef<S, ScriptSTUN>
void Members(S& r, V& v) {
  v("host", r.Host);
  v("port", r.Port);
  v("region", r.Region);
}

template <typename S, typename V>
requires RecordRef<S, ScriptService>
void Members(S& r, V& v) {
  v("port", r.Port);
  v("tls", r.TLS);
}

template <typename S, typename V>
requires RecordRef<S, ScriptStorage>
void Members(S& r, V& v) {
  v("port", r.Port);
  v("tls", r.TLS);
  v("location", r.Location);
}

template <typename S, typename V>
requires RecordRef<S, ScriptUpdates>
void Members(S& r, V& v) {
  v("root", r.Root);
  v("port", r.Port);
  v("tls", r.TLS);
  v("pace_bytes", r.PaceBytes);
  v("pace_ms", r.PaceMS);
}

template <typename S, typename V>
requires RecordRef<S, ScriptMessage>
void Members(S& r, V& v) {
  v("user", r.User);
  v("content", r.Content);
  v("attachments", r.Attachments);
}

template <typename S, typename V>
requires RecordRef<S, ScriptFile>
void Members(S& r, V& v) {
  v("name", r.Name);
  v("user", r.User);
  v("mime_type", r.MimeType);
  v("size_bytes", r.SizeBytes);
  v("content", r.Content);
}

template <typename S, typename V>
requires RecordRef<S, ScriptRoom>
void Members(S& r, V& v) {
  v("name", r.Name);
  v("type", r.Type);
  v("vpn_namespace", r.VPNNamespace);
  v("messages", r.Messages);
  v("files", r.Files);
}

template <typename S, typename V>
requires RecordRef<S, ScriptMember>
void Members(S& r, V& v) {
  v("user", r.User);
  v("role", r.Role);
}

template <typename S, typename V>
requires RecordRef<S, ScriptLobby>
void Members(S& r, V& v) {
  v("name", r.Name);
  v("owner", r.Owner);
  v("members", r.Members);
  v("rooms", r.Rooms);
}

template <typename S, typename V>
requires RecordRef<S, ScriptReply>
void Members(S& r, V& v) {
  v("server", r.Server);
  v("method", r.Method);
  v("path", r.Path);
  v("status", r.Status);
  v("body", r.Body);
  v("delay_ms", r.DelayMS);
  v("times", r.Times);
}

// These keys are also the sections ParseScript accepts: a key left out here is refused as unknown
// before decoding.
template <typename S, typename V>
requires RecordRef<S, Script>
void Members(S& r, V& v) {
  v("address", r.Address);
  v("hosts", r.Hosts);
  v("control", r.Control);
  v("users", r.Users);
  v("devices", r.Devices);
  v("networks", r.Networks);
  v("peer_routes", r.PeerRoutes);
  v("relays", r.Relays);
  v("stun", r.STUN);
  v("service", r.Service);
  v("storage", r.Storage);
  v("lobbies", r.Lobbies);
  v("updates", r.Updates);
  v("replies", r.Replies);
}

namespace {

// Collects the keys a member list names.
struct Keys {
  std::vector<std::string> names;
  // Ignores the field and takes an optional third argument, so it fits calls with or without a
  // When.
  template <typename T>
  void operator()(const char* key, T&, jsonrecord::When = jsonrecord::When::kAlways) {
    names.emplace_back(key);
  }
};

}  // namespace

Result<Script> ParseScript(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail("parse script", doc.error());
  if (!doc->is_object()) return Fail(Error("parse script: the script is not a JSON object"));
  Script script;
  // The names come from a default Script, whose values do not matter, so the accepted sections
  // cannot drift from the member list.
  Keys known;
  Members(script, known);
  // Only the top level is compared here; keys inside a section are left to Decode.
  for (const auto& [key, value] : doc->items()) {
    if (std::find(known.names.begin(), known.names.end(), key) == known.names.end()) {
      return Failf("unknown section {}", Quote(key));
    }
  }
  if (auto r = jsonrecord::Decode(*doc, script); !r) return Fail(r.error());
  if (script.Address.empty()) return Fail(Error("address: empty"));
  const std::string& location = script.Storage.Location;
  // Both values are legal, but only "storage" makes StandIn start a storage server.
  if (location != "storage" && location != "r2") {
    return Failf("storage: location: want \"storage\" or \"r2\", got {}", Quote(location));
  }
  // StandIn casts pace_bytes to size_t, where -1 would become a huge number.
  if (script.Updates.PaceBytes < 0 || script.Updates.PaceMS < 0) return Fail(Error("updates: negative pace"));
  for (size_t l = 0; l < script.Lobbies.size(); l++) {
    const auto& rooms = script.Lobbies[l].Rooms;
    for (size_t r = 0; r < rooms.size(); r++) {
      const ScriptRoom& room = rooms[r];
      if (!room.VPNNamespace.empty() && room.Type != "voice") {
        return Failf("lobbies: [{}]: rooms: [{}]: vpn_namespace: only a voice room has a network", l, r);
      }
      for (size_t m = 0; m < room.Messages.size(); m++) {
        for (const auto& name : room.Messages[m].Attachments) {
          // StandIn maps attachment names to file ids with at(), which throws for a name missing
          // here. Files of another room do not count: a message in rooms[1] naming a file that
          // only rooms[0] has fails.
          if (std::none_of(room.Files.begin(), room.Files.end(), [&](const ScriptFile& f) { return f.Name == name; })) {
            return Failf("lobbies: [{}]: rooms: [{}]: messages: [{}]: attachments: no file {} in the room", l, r, m,
                         Quote(name));
          }
        }
      }
    }
  }
  for (size_t i = 0; i < script.Replies.size(); i++) {
    const ScriptReply& r = script.Replies[i];
    // StandIn dereferences the named server's pointer directly, so a reply may name storage or
    // updates only when this script starts them. With location "r2", a reply for "storage" is
    // refused.
    bool running = r.Server == "control" || r.Server == "service" || (r.Server == "storage" && location == "storage") ||
                   (r.Server == "updates" && !script.Updates.Root.empty());
    if (!running) {
      return Failf(
          "replies: [{}]: server: want \"control\", \"service\" or a running \"storage\" or \"updates\", got {}", i,
          Quote(r.Server));
    }
    // An empty path, the default, fails here too, so every reply must name its route.
    if (!r.Path.starts_with("/")) return Failf("replies: [{}]: path: want a path, got {}", i, Quote(r.Path));
  }
  return script;
}

}  // namespace holvane::testsupport
