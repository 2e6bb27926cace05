// The script of holvane-standin: which outside servers it runs and what
// they know, as one JSON object. Every section may be left out.
//
//   {
//     "address": "127.0.0.1",           where every server listens
//     "hosts": ["control.test"],        more names the certificates hold
//     "control": {"port": 0, "tls": true, "access_token_ttl_secs": 3600,
//                 "default_derp_url": "..."},
//     "users": [{"id": "user-2", "display_name": "Bo", "tokens": ["t"]}],
//     "devices": [{"user": "user-2", "name": "pc", "public_key": "...",
//                  "device_token": "hv_..."}],
//     "networks": [{"id": "net-1", "members": ["user-1", "user-2"]}],
//     "peer_routes": [{"public_key": "...", "derp_url": "...",
//                      "endpoint": "192.0.2.1:41641",
//                      "next_hop_public_key": "..."}],
//     "relays": [{"region": "lab", "port": 0, "tls": true}],
//     "stun": [{"host": "192.0.2.9", "port": 3478, "region": "lab"}],
//     "service": {"port": 0, "tls": true},
//     "lobbies": [{"name": "Crew", "owner": "user-1",
//                  "members": [{"user": "user-2", "role": "admin"}],
//                  "rooms": [{"name": "general", "type": "text",
//                             "messages": [{"user": "user-2", "content": "hi"}]}]}],
//     "replies": [{"server": "service", "method": "GET", "path": "/api/lobbies",
//                  "status": 401, "body": {"error": "expired"}, "delay_ms": 0,
//                  "times": 2}]
//   }
//
// The default user "user-1" (token "user-access-token") always exists.
// Relays are run by the stand-in unless "external" is true (then they are
// only listed, with their "hostname"); the control plane lists every relay
// and, unless "default_derp_url" says otherwise, names the first one run
// as the relay of peers with a relay node key. A port of 0 is a free one.
// The service API always runs beside the control plane and takes its
// sign-ins. A reply answers a route ("path" is the route's pattern as its
// server's header lists it, "/api/lobbies/{lobby}/members") in place of the
// server: its next "times" requests, or every one when 0; a text "body" is
// written as it is, anything else as JSON.
//
// A new section: a record here, its member list in script.cc, and what it
// sets up in standin.cc. An unknown section is refused, so that a typing
// error cannot go unnoticed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane::testsupport {

struct ScriptControl {
  int64_t Port = 0;
  bool TLS = true;
  int64_t AccessTokenTTLSecs = 3600;
  std::string DefaultDERPURL{};  // empty: the first relay run here
};

struct ScriptUser {
  std::string ID{};
  std::string DisplayName{};
  std::vector<std::string> Tokens{};
};

struct ScriptDevice {
  std::string User{};
  std::string Name{};
  std::string PublicKey{};
  std::string DeviceToken{};  // empty: a fresh one
};

struct ScriptNetwork {
  std::string ID{};
  std::vector<std::string> Members{};  // user ids
};

// Empty members keep the stand-in's defaults.
struct ScriptPeerRoute {
  std::string PublicKey{};
  std::string DERPURL{};
  std::string Endpoint{};
  std::string NextHopPublicKey{};
};

struct ScriptRelay {
  std::string Region{};
  int64_t Port = 0;
  bool TLS = true;
  bool External = false;
  std::string Hostname{};  // listed; the address when empty
};

struct ScriptSTUN {
  std::string Host{};
  int64_t Port = 0;
  std::string Region{};
};

struct ScriptService {
  int64_t Port = 0;
  bool TLS = true;
};

struct ScriptMessage {
  std::string User{};
  std::string Content{};
};

struct ScriptRoom {
  std::string Name{};
  std::string Type = "text";
  std::vector<ScriptMessage> Messages{};
};

struct ScriptMember {
  std::string User{};
  std::string Role = "member";
};

struct ScriptLobby {
  std::string Name{};
  std::string Owner = "user-1";
  std::vector<ScriptMember> Members{};
  std::vector<ScriptRoom> Rooms{};
};

struct ScriptReply {
  std::string Server = "service";  // "control" or "service"
  std::string Method = "GET";
  std::string Path{};
  int64_t Status = 200;
  nlohmann::json Body{};
  int64_t DelayMS = 0;
  int64_t Times = 0;  // 0: every request
};

struct Script {
  std::string Address = "127.0.0.1";
  std::vector<std::string> Hosts{};
  ScriptControl Control{};
  std::vector<ScriptUser> Users{};
  std::vector<ScriptDevice> Devices{};
  std::vector<ScriptNetwork> Networks{};
  std::vector<ScriptPeerRoute> PeerRoutes{};
  std::vector<ScriptRelay> Relays{};
  std::vector<ScriptSTUN> STUN{};
  ScriptService Service{};
  std::vector<ScriptLobby> Lobbies{};
  std::vector<ScriptReply> Replies{};
};

// Reads a script. Fails with "parse script: ...", "unknown section \"x\""
// or the member that is wrong ("networks: [0]: members: want an array, got
// string").
Result<Script> ParseScript(std::string_view text);

}  // namespace holvane::testsupport
