/*
 * Maps the status records to JSON and back. Each record has one Members template that names its
 * keys, and both jsonrecord::Encode and jsonrecord::Decode walk it. The ToJson and FromJson
 * overloads are thin entries to those two, one pair per record plus one for a list of peers.
 * ToJsonText and FromJsonText add the step between JSON values and text, choosing the overload by
 * type. Changing a key, its position or its omission here changes both the page's data and the
 * stored profile.
 */
#include "ipc/status_records.h"

#include "base/json_record.h"
#include "base/json_writer.h"

namespace holvane::ipc {

using jsonrecord::RecordRef;
using jsonrecord::When;
using nlohmann::json;
using nlohmann::ordered_json;

// Each record's members are listed once, in JSON order; the writer and the
// reader of base/json_record.h are the two visitors, so they always agree.
// (At namespace scope, not in an unnamed namespace: the visitors find these
// by the records' namespace.)

template <typename S, typename V>
requires RecordRef<S, TransportStats>
void Members(S& r, V& v) {
  // The call order is the order of the written text, so moving a line changes the output even
  // though reading goes by key.
  v("mtu", r.MTU);
  v("ice_sent_packets", r.ICESentPackets);
  v("ice_recv_packets", r.ICERecvPackets);
  v("ice_recv_drops", r.ICERecvDrops);
  v("ice_send_errors", r.ICESendErrors);
  v("ice_recv_errors", r.ICERecvErrors);
  v("ice_probe_sent", r.ICEProbeSent);
  v("ice_probe_ack_sent", r.ICEProbeAckSent);
  v("ice_probe_ack_received", r.ICEProbeAckReceived);
  v("ice_probe_timeouts", r.ICEProbeTimeouts);
  v("ice_probe_invalid", r.ICEProbeInvalid);
  v("ice_max_packet_bytes", r.ICEMaxPacketBytes);
  v("derp_sent_packets", r.DERPSentPackets);
  v("derp_recv_packets", r.DERPRecvPackets);
  v("derp_recv_drops", r.DERPRecvDrops);
  v("derp_suppressed_packets", r.DERPSuppressedPackets);
  v("derp_send_errors", r.DERPSendErrors);
  v("derp_recv_errors", r.DERPRecvErrors);
  v("derp_max_packet_bytes", r.DERPMaxPacketBytes);
}

// S is left open so that one body can take a const record for writing and a mutable one for
// reading. A new field needs a line here as well as in the struct, or it is neither written nor
// read.
template <typename S, typename V>
requires RecordRef<S, DaemonStatus>
void Members(S& r, V& v) {
  v("running", r.Running);
  v("vpn_active", r.VPNActive);
  v("ip4", r.IP4);
  v("ip6", r.IP6);
  // Omission loses nothing on the way back: a missing key leaves the field at the same empty value
  // that caused it to be left out.
  v("network_id", r.NetworkID, When::kOmitEmpty);
  v("room_id", r.RoomID, When::kOmitEmpty);
  v("peer_count", r.PeerCount);
  v("relay_used", r.RelayUsed);
  v("relay_url", r.RelayURL);
  v("path_summary", r.PathSummary);
  v("path_flaps_total", r.PathFlapsTotal);
  // A nested record is walked through its own Members, and its errors carry this key in front, as
  // in "transport: mtu: want an integer, got string".
  v("transport", r.Transport);
}

template <typename S, typename V>
requires RecordRef<S, ConnectedPeer>
void Members(S& r, V& v) {
  v("public_key", r.PublicKey);
  v("user_id", r.UserID, When::kOmitEmpty);
  v("display_name", r.DisplayName, When::kOmitEmpty);
  v("name", r.Name);
  v("ip4", r.IP4);
  v("ip6", r.IP6);
  v("direct", r.Direct);
  v("path", r.Path);
  v("endpoint", r.Endpoint, When::kOmitEmpty);
  v("candidate_endpoint", r.CandidateEndpoint, When::kOmitEmpty);
  v("relay_url", r.RelayURL, When::kOmitEmpty);
  v("next_hop", r.NextHop, When::kOmitEmpty);
  // Written even when 0, so a NaN or an infinity here makes the whole record's text fail.
  v("latency_ms", r.LatencyMs);
  v("last_seen_secs", r.LastSeenSecs);
  v("last_error", r.LastError, When::kOmitEmpty);
  v("path_transitions", r.PathTransitions);
  v("path_dwell_secs", r.PathDwellSecs);
  // For a bool, empty means false, so the key appears only as "flapping":true.
  v("flapping", r.Flapping, When::kOmitEmpty);
}

template <typename S, typename V>
requires RecordRef<S, LocalProfile>
void Members(S& r, V& v) {
  v("public_key", r.PublicKey);
  v("enrolled", r.Enrolled);
  v("device_id", r.DeviceID, When::kOmitEmpty);
  v("device_name", r.DeviceName, When::kOmitEmpty);
  v("user_id", r.UserID, When::kOmitEmpty);
}

template <typename S, typename V>
requires RecordRef<S, VoiceParticipant>
void Members(S& r, V& v) {
  v("public_key", r.PublicKey);
  v("speaking", r.Speaking);
  v("packets_rx", r.PacketsRx);
  v("packets_tx", r.PacketsTx);
  v("loss_percent", r.LossPercent);
  v("jitter_ms", r.JitterMs);
  v("secure", r.Secure);
}

template <typename S, typename V>
requires RecordRef<S, VoiceStatus>
void Members(S& r, V& v) {
  v("joined", r.Joined);
  v("muted", r.Muted);
  v("deafened", r.Deafened);
  v("network_id", r.NetworkID, When::kOmitEmpty);
  v("codec", r.Codec, When::kOmitEmpty);
  // An empty list drops the key altogether, unlike the lists of AudioDeviceList, which are written
  // as [].
  v("participants", r.Participants, When::kOmitEmpty);
  v("input_mode", r.InputMode, When::kOmitEmpty);
  v("local_speaking", r.LocalSpeaking);
  v("transmitting", r.Transmitting);
}

template <typename S, typename V>
requires RecordRef<S, AudioDevice>
void Members(S& r, V& v) {
  v("id", r.ID);
  v("name", r.Name);
  v("is_default", r.IsDefault);
}

template <typename S, typename V>
requires RecordRef<S, AudioDeviceList>
void Members(S& r, V& v) {
  // Without When::kOmitEmpty a list without devices still appears as [], so a reader of the JSON
  // finds both keys.
  v("capture", r.Capture);
  v("playback", r.Playback);
}

ordered_json ToJson(const TransportStats& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const DaemonStatus& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const ConnectedPeer& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const LocalProfile& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const VoiceParticipant& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const VoiceStatus& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const AudioDevice& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const AudioDeviceList& v) { return jsonrecord::Encode(v); }
ordered_json ToJson(const std::vector<ConnectedPeer>& v) { return jsonrecord::Encode(v); }

Result<void> FromJson(const json& j, TransportStats& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, DaemonStatus& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, ConnectedPeer& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, LocalProfile& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, VoiceParticipant& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, VoiceStatus& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, AudioDevice& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, AudioDeviceList& out) { return jsonrecord::Decode(j, out); }
Result<void> FromJson(const json& j, std::vector<ConnectedPeer>& out) { return jsonrecord::Decode(j, out); }

// ToJson cannot fail for a number JSON cannot hold; that error comes from EncodeJson and is passed
// on as the Result.
template <typename T>
Result<std::string> ToJsonText(const T& v) {
  return EncodeJson(ToJson(v));
}

template <typename T>
Result<T> FromJsonText(std::string_view text) {
  // With exceptions off, the parser reports bad text as a discarded value, which has to be tested
  // before FromJson sees it.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error("parse JSON: malformed JSON"));
  // Value-initialized, so members that the text leaves out keep their zero values. On failure the
  // partly filled record is dropped and only the error returns.
  T out{};
  if (auto r = FromJson(j, out); !r) return Fail(r.error());
  return out;
}

// The two text templates are defined in this source file, so other sources can link only against
// the types instantiated here. A new record type needs a line in the list below, besides its
// ToJson and FromJson overloads.
#define HOLVANE_RECORD_JSON(T)                            \
  template Result<std::string> ToJsonText<T>(const T& v); \
  template Result<T> FromJsonText<T>(std::string_view text);
HOLVANE_RECORD_JSON(TransportStats)
HOLVANE_RECORD_JSON(DaemonStatus)
HOLVANE_RECORD_JSON(ConnectedPeer)
HOLVANE_RECORD_JSON(LocalProfile)
HOLVANE_RECORD_JSON(VoiceParticipant)
HOLVANE_RECORD_JSON(VoiceStatus)
HOLVANE_RECORD_JSON(AudioDevice)
HOLVANE_RECORD_JSON(AudioDeviceList)
HOLVANE_RECORD_JSON(std::vector<ConnectedPeer>)
#undef HOLVANE_RECORD_JSON

}  // namespace holvane::ipc
