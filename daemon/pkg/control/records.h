// The records the daemon exchanges with the control plane: request and
// reply bodies of its HTTP calls and the messages of the signalling
// channel. Each record's JSON form is fixed by one member list
// (records.cc): members in the order listed here, "omitted when empty"
// ones left out when they hold "", 0, false or an empty list. Every member
// has a default, so a record can be written with its first members only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane::control {

// Body of peer registration.
struct RegisterRequest {
  std::string PublicKey{};    // "public_key": this device's peer key
  std::string Name{};         // "name": the device name
  std::string Platform{};     // "platform": the operating system
  std::string DERPNodeKey{};  // "derp_node_key", omitted when empty: "nodekey:" and hex
  std::string WGEndpoint{};   // "wg_endpoint", omitted when empty: public host:port hint
};

// The registered peer as the control plane answers it.
struct PeerInfo {
  std::string ID{};         // "id"
  std::string UserID{};     // "user_id"
  std::string PublicKey{};  // "public_key"
  std::string Name{};       // "name"
  std::string Platform{};   // "platform"
  std::string IP4{};        // "ip4": the assigned tunnel address, no prefix length
  std::string IP6{};        // "ip6"
};

struct RegisterResponse {
  PeerInfo Peer{};       // "peer"
  std::string Config{};  // "config", not used by the daemon
};

// One peer of a peer configuration.
struct RemotePeer {
  std::string ID{};                // "id"
  std::string UserID{};            // "user_id", omitted when empty
  std::string PublicKey{};         // "public_key"
  std::string IP4{};               // "ip4"
  std::string IP6{};               // "ip6"
  std::string Name{};              // "name"
  std::string DisplayName{};       // "display_name", omitted when empty
  int64_t LastSeen = 0;            // "last_seen", omitted when 0: seconds, passed through
  std::string DERPNodeKey{};       // "derp_node_key", omitted when empty
  std::string Endpoint{};          // "endpoint", omitted when empty: IP address:port
  std::string DERPURL{};           // "derp_url", omitted when empty
  std::string NextHopPublicKey{};  // "next_hop_public_key", omitted when empty

  bool operator==(const RemotePeer&) const = default;
};

struct RelayEntry {
  std::string Hostname{};  // "hostname"
  int64_t Port = 0;        // "port"
  std::string Region{};    // "region"

  bool operator==(const RelayEntry&) const = default;
};

// Reply of the peer configuration, user-wide or for one network.
struct PeerConfig {
  std::vector<RemotePeer> Peers{};   // "peers"
  std::vector<RelayEntry> Relays{};  // "relays"
};

// Body of a connectivity report.
struct ConnectivityReport {
  std::string NetworkID{};       // "network_id"
  std::string PeerPublicKey{};   // "peer_public_key"
  bool Direct = false;           // "direct": on a validated direct (ICE) path
  bool ICEDirect = false;        // "ice_direct": the same flag again
  bool WGReachable = false;      // "wg_reachable"
  std::string Transport{};       // "transport", omitted when empty: "ice" or "derp"
  double RTTMs = 0;              // "rtt_ms", omitted when 0
  std::string Reason{};          // "reason", omitted when empty
  std::string Source{};          // "source", omitted when empty
  std::string ReporterEpoch{};   // "reporter_epoch", omitted when empty
  uint64_t Seq = 0;              // "seq", omitted when 0
  int64_t ObservedAt = 0;        // "observed_at", omitted when 0: Unix seconds
  uint64_t PathTransitions = 0;  // "path_transitions", omitted when 0
  bool Flapping = false;         // "flapping", omitted when false
};

struct STUNServer {
  std::string Host{};    // "host"
  int64_t Port = 0;      // "port": 0 means the standard 3478
  std::string Region{};  // "region", not used
};

struct STUNServersResponse {
  std::vector<STUNServer> Servers{};  // "servers"
  std::string Source{};               // "source", not used
};

// Body of the device-token exchange.
struct DeviceTokenRequest {
  std::string DeviceToken{};  // "device_token"
};

// Reply of the device-token exchange.
struct DeviceTokenResponse {
  std::string Token{};    // "token": the new access token
  std::string UserID{};   // "user_id"
  int64_t ExpiresAt = 0;  // "expires_at": Unix seconds
};

// Type words of signalling messages.
inline constexpr std::string_view kSignalOffer = "offer";
inline constexpr std::string_view kSignalAnswer = "answer";
inline constexpr std::string_view kSignalCandidate = "candidate";
inline constexpr std::string_view kSignalJoin = "join";      // received only
inline constexpr std::string_view kSignalPaired = "paired";  // received only

// One message on the signalling channel.
struct SignalMessage {
  std::string Type{};                // "type"
  std::string From{};                // "from", omitted when empty: the sender's peer key, filled by the server
  std::string To{};                  // "to", omitted when empty: the addressee's peer key
  nlohmann::ordered_json Payload{};  // "payload", omitted when null: any JSON value, carried as it is
  std::vector<std::string> Peers{};  // "peers", omitted when empty: peer keys ("join", "paired")
};

// Payload of "offer" and "answer".
struct ICEOffer {
  std::string Ufrag{};                    // "ufrag": the ICE user fragment
  std::string Pwd{};                      // "pwd": the ICE password of this attempt
  std::vector<std::string> Candidates{};  // "candidates", null when there are none yet
};

// Payload of "candidate".
struct ICECandidates {
  std::vector<std::string> Candidates{};  // "candidates"
};

// The record as compact JSON ("<", ">" and "&" escaped), members in order.
// Fails only for a double that JSON cannot hold (NaN or an infinity).
template <typename T>
Result<std::string> ToJsonText(const T& record);

// The record as a JSON value, for a signalling payload.
template <typename T>
nlohmann::ordered_json ToJsonValue(const T& record);

// Reads a record from a JSON value: unknown members are ignored, missing
// and null ones stay empty, a member of the wrong type fails the whole
// record ("peer: id: want a string, got number"). A null value gives the
// empty record.
template <typename T>
Result<T> FromJsonValue(const nlohmann::ordered_json& value);

// Reads a record from the first JSON value of a reply body; what follows
// the value is not looked at.
template <typename T>
Result<T> FromReplyBody(std::string_view body);

}  // namespace holvane::control
