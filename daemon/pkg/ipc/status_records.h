// The daemon's status records and their JSON form.
//
// The daemon core fills these records; the desktop bridge hands their JSON
// to the web page unchanged, and LocalProfile's JSON is also the daemon's
// stored profile file. The JSON form is therefore fixed: members in the
// order of the struct, and members marked "omitted when empty" left out
// when they hold "", false, 0 or an empty list. Reading ignores unknown
// members and leaves absent (or null) ones at their zero value.
//
// These are not the protocol messages of the same names; convert.h turns
// one into the other.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"

namespace holvane::ipc {

// Packet counters of the ICE and DERP transports; every member is written.
struct TransportStats {
  int64_t MTU = 0;                     // "mtu"
  uint64_t ICESentPackets = 0;         // "ice_sent_packets"
  uint64_t ICERecvPackets = 0;         // "ice_recv_packets"
  uint64_t ICERecvDrops = 0;           // "ice_recv_drops"
  uint64_t ICESendErrors = 0;          // "ice_send_errors"
  uint64_t ICERecvErrors = 0;          // "ice_recv_errors"
  uint64_t ICEProbeSent = 0;           // "ice_probe_sent"
  uint64_t ICEProbeAckSent = 0;        // "ice_probe_ack_sent"
  uint64_t ICEProbeAckReceived = 0;    // "ice_probe_ack_received"
  uint64_t ICEProbeTimeouts = 0;       // "ice_probe_timeouts"
  uint64_t ICEProbeInvalid = 0;        // "ice_probe_invalid"
  uint64_t ICEMaxPacketBytes = 0;      // "ice_max_packet_bytes"
  uint64_t DERPSentPackets = 0;        // "derp_sent_packets"
  uint64_t DERPRecvPackets = 0;        // "derp_recv_packets"
  uint64_t DERPRecvDrops = 0;          // "derp_recv_drops"
  uint64_t DERPSuppressedPackets = 0;  // "derp_suppressed_packets"
  uint64_t DERPSendErrors = 0;         // "derp_send_errors"
  uint64_t DERPRecvErrors = 0;         // "derp_recv_errors"
  uint64_t DERPMaxPacketBytes = 0;     // "derp_max_packet_bytes"

  bool operator==(const TransportStats&) const = default;
};

// The daemon's overall state.
struct DaemonStatus {
  bool Running = false;         // "running"
  bool VPNActive = false;       // "vpn_active"
  std::string IP4;              // "ip4"
  std::string IP6;              // "ip6"
  std::string NetworkID;        // "network_id", omitted when empty
  std::string RoomID;           // "room_id", omitted when empty; always NetworkID's text
  int64_t PeerCount = 0;        // "peer_count"
  bool RelayUsed = false;       // "relay_used"
  std::string RelayURL;         // "relay_url"
  std::string PathSummary;      // "path_summary", a path word
  uint64_t PathFlapsTotal = 0;  // "path_flaps_total"
  TransportStats Transport;     // "transport"

  bool operator==(const DaemonStatus&) const = default;
};

// One peer.
struct ConnectedPeer {
  std::string PublicKey;          // "public_key"
  std::string UserID;             // "user_id", omitted when empty
  std::string DisplayName;        // "display_name", omitted when empty
  std::string Name;               // "name"
  std::string IP4;                // "ip4"
  std::string IP6;                // "ip6"
  bool Direct = false;            // "direct"
  std::string Path;               // "path", a path word
  std::string Endpoint;           // "endpoint", omitted when empty
  std::string CandidateEndpoint;  // "candidate_endpoint", omitted when empty
  std::string RelayURL;           // "relay_url", omitted when empty
  std::string NextHop;            // "next_hop", omitted when empty: the next hop's peer key
  double LatencyMs = 0;           // "latency_ms"
  int64_t LastSeenSecs = 0;       // "last_seen_secs"
  std::string LastError;          // "last_error", omitted when empty
  uint64_t PathTransitions = 0;   // "path_transitions"
  int64_t PathDwellSecs = 0;      // "path_dwell_secs"
  bool Flapping = false;          // "flapping", omitted when false

  bool operator==(const ConnectedPeer&) const = default;
};

// This device.
struct LocalProfile {
  std::string PublicKey;   // "public_key"
  bool Enrolled = false;   // "enrolled"
  std::string DeviceID;    // "device_id", omitted when empty
  std::string DeviceName;  // "device_name", omitted when empty
  std::string UserID;      // "user_id", omitted when empty

  bool operator==(const LocalProfile&) const = default;
};

// One voice peer; every member is written.
struct VoiceParticipant {
  std::string PublicKey;   // "public_key"
  bool Speaking = false;   // "speaking"
  uint64_t PacketsRx = 0;  // "packets_rx"
  uint64_t PacketsTx = 0;  // "packets_tx"
  double LossPercent = 0;  // "loss_percent"
  double JitterMs = 0;     // "jitter_ms"
  bool Secure = false;     // "secure"

  bool operator==(const VoiceParticipant&) const = default;
};

// The voice session.
struct VoiceStatus {
  bool Joined = false;                         // "joined"
  bool Muted = false;                          // "muted"
  bool Deafened = false;                       // "deafened"
  std::string NetworkID;                       // "network_id", omitted when empty
  std::string Codec;                           // "codec", omitted when empty
  std::vector<VoiceParticipant> Participants;  // "participants", omitted when empty
  std::string InputMode;                       // "input_mode", omitted when empty: an input-mode word
  bool LocalSpeaking = false;                  // "local_speaking"
  bool Transmitting = false;                   // "transmitting"

  bool operator==(const VoiceStatus&) const = default;
};

// One audio device; every member is written.
struct AudioDevice {
  std::string ID;          // "id"
  std::string Name;        // "name"
  bool IsDefault = false;  // "is_default"

  bool operator==(const AudioDevice&) const = default;
};

// The devices of both directions; both lists are always written.
struct AudioDeviceList {
  std::vector<AudioDevice> Capture;   // "capture"
  std::vector<AudioDevice> Playback;  // "playback"

  bool operator==(const AudioDeviceList&) const = default;
};

// The JSON value of a record, members in their fixed order. Encode it with
// EncodeJson (base/json_writer.h), or use ToJsonText.
nlohmann::ordered_json ToJson(const TransportStats& v);
nlohmann::ordered_json ToJson(const DaemonStatus& v);
nlohmann::ordered_json ToJson(const ConnectedPeer& v);
nlohmann::ordered_json ToJson(const LocalProfile& v);
nlohmann::ordered_json ToJson(const VoiceParticipant& v);
nlohmann::ordered_json ToJson(const VoiceStatus& v);
nlohmann::ordered_json ToJson(const AudioDevice& v);
nlohmann::ordered_json ToJson(const AudioDeviceList& v);
nlohmann::ordered_json ToJson(const std::vector<ConnectedPeer>& v);

// The record's JSON text. Fails only for a double that JSON cannot hold
// (NaN or an infinity).
template <typename T>
Result<std::string> ToJsonText(const T& v);

// Reads a record from a JSON value. Fails when the value is not an object
// or a member has the wrong JSON type ("<key>: want a string, got number").
Result<void> FromJson(const nlohmann::json& j, TransportStats& out);
Result<void> FromJson(const nlohmann::json& j, DaemonStatus& out);
Result<void> FromJson(const nlohmann::json& j, ConnectedPeer& out);
Result<void> FromJson(const nlohmann::json& j, LocalProfile& out);
Result<void> FromJson(const nlohmann::json& j, VoiceParticipant& out);
Result<void> FromJson(const nlohmann::json& j, VoiceStatus& out);
Result<void> FromJson(const nlohmann::json& j, AudioDevice& out);
Result<void> FromJson(const nlohmann::json& j, AudioDeviceList& out);
Result<void> FromJson(const nlohmann::json& j, std::vector<ConnectedPeer>& out);

// Parses JSON text into a record ("parse JSON: ..." for malformed text).
template <typename T>
Result<T> FromJsonText(std::string_view text);

}  // namespace holvane::ipc
