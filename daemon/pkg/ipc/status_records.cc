#include "ipc/status_records.h"

#include <limits>
#include <optional>

#include "base/json_writer.h"

namespace holvane::ipc {

// The lists inside records; the header exposes only the peer list.
Result<void> FromJson(const nlohmann::json& j, std::vector<VoiceParticipant>& out);
Result<void> FromJson(const nlohmann::json& j, std::vector<AudioDevice>& out);

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Builds an object in member order; Omit* leaves zero values out.
class ObjectWriter {
 public:
  template <typename T>
  ObjectWriter& Put(const char* key, const T& v) {
    j_[key] = v;
    return *this;
  }
  ObjectWriter& Put(const char* key, const ordered_json& v) {
    j_[key] = v;
    return *this;
  }
  template <typename T>
  ObjectWriter& Omit(const char* key, const T& v) {
    if (v != T{}) j_[key] = v;
    return *this;
  }
  ordered_json Done() { return std::move(j_); }

 private:
  ordered_json j_ = ordered_json::object();
};

template <typename T>
ordered_json listJson(const std::vector<T>& items) {
  ordered_json arr = ordered_json::array();
  for (const auto& item : items) arr.push_back(ToJson(item));
  return arr;
}

// Reads members by key; the first type error is kept and reported by Done.
class ObjectReader {
 public:
  explicit ObjectReader(const json& j) : j_(j) {
    if (!j.is_object()) err_ = Errorf("want an object, got {}", j.type_name());
  }

  template <typename T>
  ObjectReader& Get(const char* key, T& out) {
    if (err_) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return *this;
    if (auto r = read(*it, out); !r) err_ = Error::Wrap(key, r.error());
    return *this;
  }

  Result<void> Done() {
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  static Error wrongType(const char* want, const json& v) { return Errorf("want {}, got {}", want, v.type_name()); }

  static Result<void> read(const json& v, std::string& out) {
    if (!v.is_string()) return Fail(wrongType("a string", v));
    out = v.get<std::string>();
    return Ok();
  }
  static Result<void> read(const json& v, bool& out) {
    if (!v.is_boolean()) return Fail(wrongType("a boolean", v));
    out = v.get<bool>();
    return Ok();
  }
  static Result<void> read(const json& v, double& out) {
    if (!v.is_number()) return Fail(wrongType("a number", v));
    out = v.get<double>();
    return Ok();
  }
  static Result<void> read(const json& v, int64_t& out) {
    if (!v.is_number_integer()) return Fail(wrongType("an integer", v));
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(Error("integer out of range"));
    }
    out = v.get<int64_t>();
    return Ok();
  }
  static Result<void> read(const json& v, uint64_t& out) {
    if (!v.is_number_unsigned()) {
      if (v.is_number_integer()) return Fail(Error("integer out of range"));
      return Fail(wrongType("an integer", v));
    }
    out = v.get<uint64_t>();
    return Ok();
  }
  template <typename R>
  static Result<void> read(const json& v, R& out) {
    out = R{};
    return FromJson(v, out);
  }
  template <typename R>
  static Result<void> read(const json& v, std::vector<R>& out) {
    return FromJson(v, out);
  }

  const json& j_;
  std::optional<Error> err_;
};

template <typename R>
Result<void> listFromJson(const json& j, std::vector<R>& out) {
  if (!j.is_array()) return Failf("want an array, got {}", j.type_name());
  out.clear();
  for (size_t i = 0; i < j.size(); i++) {
    R item;
    if (!j[i].is_null()) {
      if (auto r = FromJson(j[i], item); !r) return Fail(fmt::format("[{}]", i), r.error());
    }
    out.push_back(std::move(item));
  }
  return Ok();
}

}  // namespace

ordered_json ToJson(const TransportStats& v) {
  return ObjectWriter()
      .Put("mtu", v.MTU)
      .Put("ice_sent_packets", v.ICESentPackets)
      .Put("ice_recv_packets", v.ICERecvPackets)
      .Put("ice_recv_drops", v.ICERecvDrops)
      .Put("ice_send_errors", v.ICESendErrors)
      .Put("ice_recv_errors", v.ICERecvErrors)
      .Put("ice_probe_sent", v.ICEProbeSent)
      .Put("ice_probe_ack_sent", v.ICEProbeAckSent)
      .Put("ice_probe_ack_received", v.ICEProbeAckReceived)
      .Put("ice_probe_timeouts", v.ICEProbeTimeouts)
      .Put("ice_probe_invalid", v.ICEProbeInvalid)
      .Put("ice_max_packet_bytes", v.ICEMaxPacketBytes)
      .Put("derp_sent_packets", v.DERPSentPackets)
      .Put("derp_recv_packets", v.DERPRecvPackets)
      .Put("derp_recv_drops", v.DERPRecvDrops)
      .Put("derp_suppressed_packets", v.DERPSuppressedPackets)
      .Put("derp_send_errors", v.DERPSendErrors)
      .Put("derp_recv_errors", v.DERPRecvErrors)
      .Put("derp_max_packet_bytes", v.DERPMaxPacketBytes)
      .Done();
}

ordered_json ToJson(const DaemonStatus& v) {
  return ObjectWriter()
      .Put("running", v.Running)
      .Put("vpn_active", v.VPNActive)
      .Put("ip4", v.IP4)
      .Put("ip6", v.IP6)
      .Omit("network_id", v.NetworkID)
      .Omit("room_id", v.RoomID)
      .Put("peer_count", v.PeerCount)
      .Put("relay_used", v.RelayUsed)
      .Put("relay_url", v.RelayURL)
      .Put("path_summary", v.PathSummary)
      .Put("path_flaps_total", v.PathFlapsTotal)
      .Put("transport", ToJson(v.Transport))
      .Done();
}

ordered_json ToJson(const ConnectedPeer& v) {
  return ObjectWriter()
      .Put("public_key", v.PublicKey)
      .Omit("user_id", v.UserID)
      .Omit("display_name", v.DisplayName)
      .Put("name", v.Name)
      .Put("ip4", v.IP4)
      .Put("ip6", v.IP6)
      .Put("direct", v.Direct)
      .Put("path", v.Path)
      .Omit("endpoint", v.Endpoint)
      .Omit("candidate_endpoint", v.CandidateEndpoint)
      .Omit("relay_url", v.RelayURL)
      .Omit("next_hop", v.NextHop)
      .Put("latency_ms", v.LatencyMs)
      .Put("last_seen_secs", v.LastSeenSecs)
      .Omit("last_error", v.LastError)
      .Put("path_transitions", v.PathTransitions)
      .Put("path_dwell_secs", v.PathDwellSecs)
      .Omit("flapping", v.Flapping)
      .Done();
}

ordered_json ToJson(const std::vector<ConnectedPeer>& v) { return listJson(v); }

ordered_json ToJson(const LocalProfile& v) {
  return ObjectWriter()
      .Put("public_key", v.PublicKey)
      .Put("enrolled", v.Enrolled)
      .Omit("device_id", v.DeviceID)
      .Omit("device_name", v.DeviceName)
      .Omit("user_id", v.UserID)
      .Done();
}

ordered_json ToJson(const VoiceParticipant& v) {
  return ObjectWriter()
      .Put("public_key", v.PublicKey)
      .Put("speaking", v.Speaking)
      .Put("packets_rx", v.PacketsRx)
      .Put("packets_tx", v.PacketsTx)
      .Put("loss_percent", v.LossPercent)
      .Put("jitter_ms", v.JitterMs)
      .Put("secure", v.Secure)
      .Done();
}

ordered_json ToJson(const VoiceStatus& v) {
  ObjectWriter w;
  w.Put("joined", v.Joined).Put("muted", v.Muted).Put("deafened", v.Deafened);
  w.Omit("network_id", v.NetworkID).Omit("codec", v.Codec);
  if (!v.Participants.empty()) w.Put("participants", listJson(v.Participants));
  w.Omit("input_mode", v.InputMode);
  w.Put("local_speaking", v.LocalSpeaking).Put("transmitting", v.Transmitting);
  return w.Done();
}

ordered_json ToJson(const AudioDevice& v) {
  return ObjectWriter().Put("id", v.ID).Put("name", v.Name).Put("is_default", v.IsDefault).Done();
}

ordered_json ToJson(const AudioDeviceList& v) {
  return ObjectWriter().Put("capture", listJson(v.Capture)).Put("playback", listJson(v.Playback)).Done();
}

Result<void> FromJson(const json& j, TransportStats& out) {
  return ObjectReader(j)
      .Get("mtu", out.MTU)
      .Get("ice_sent_packets", out.ICESentPackets)
      .Get("ice_recv_packets", out.ICERecvPackets)
      .Get("ice_recv_drops", out.ICERecvDrops)
      .Get("ice_send_errors", out.ICESendErrors)
      .Get("ice_recv_errors", out.ICERecvErrors)
      .Get("ice_probe_sent", out.ICEProbeSent)
      .Get("ice_probe_ack_sent", out.ICEProbeAckSent)
      .Get("ice_probe_ack_received", out.ICEProbeAckReceived)
      .Get("ice_probe_timeouts", out.ICEProbeTimeouts)
      .Get("ice_probe_invalid", out.ICEProbeInvalid)
      .Get("ice_max_packet_bytes", out.ICEMaxPacketBytes)
      .Get("derp_sent_packets", out.DERPSentPackets)
      .Get("derp_recv_packets", out.DERPRecvPackets)
      .Get("derp_recv_drops", out.DERPRecvDrops)
      .Get("derp_suppressed_packets", out.DERPSuppressedPackets)
      .Get("derp_send_errors", out.DERPSendErrors)
      .Get("derp_recv_errors", out.DERPRecvErrors)
      .Get("derp_max_packet_bytes", out.DERPMaxPacketBytes)
      .Done();
}

Result<void> FromJson(const json& j, DaemonStatus& out) {
  return ObjectReader(j)
      .Get("running", out.Running)
      .Get("vpn_active", out.VPNActive)
      .Get("ip4", out.IP4)
      .Get("ip6", out.IP6)
      .Get("network_id", out.NetworkID)
      .Get("room_id", out.RoomID)
      .Get("peer_count", out.PeerCount)
      .Get("relay_used", out.RelayUsed)
      .Get("relay_url", out.RelayURL)
      .Get("path_summary", out.PathSummary)
      .Get("path_flaps_total", out.PathFlapsTotal)
      .Get("transport", out.Transport)
      .Done();
}

Result<void> FromJson(const json& j, ConnectedPeer& out) {
  return ObjectReader(j)
      .Get("public_key", out.PublicKey)
      .Get("user_id", out.UserID)
      .Get("display_name", out.DisplayName)
      .Get("name", out.Name)
      .Get("ip4", out.IP4)
      .Get("ip6", out.IP6)
      .Get("direct", out.Direct)
      .Get("path", out.Path)
      .Get("endpoint", out.Endpoint)
      .Get("candidate_endpoint", out.CandidateEndpoint)
      .Get("relay_url", out.RelayURL)
      .Get("next_hop", out.NextHop)
      .Get("latency_ms", out.LatencyMs)
      .Get("last_seen_secs", out.LastSeenSecs)
      .Get("last_error", out.LastError)
      .Get("path_transitions", out.PathTransitions)
      .Get("path_dwell_secs", out.PathDwellSecs)
      .Get("flapping", out.Flapping)
      .Done();
}

Result<void> FromJson(const json& j, std::vector<ConnectedPeer>& out) { return listFromJson(j, out); }

Result<void> FromJson(const json& j, LocalProfile& out) {
  return ObjectReader(j)
      .Get("public_key", out.PublicKey)
      .Get("enrolled", out.Enrolled)
      .Get("device_id", out.DeviceID)
      .Get("device_name", out.DeviceName)
      .Get("user_id", out.UserID)
      .Done();
}

Result<void> FromJson(const json& j, VoiceParticipant& out) {
  return ObjectReader(j)
      .Get("public_key", out.PublicKey)
      .Get("speaking", out.Speaking)
      .Get("packets_rx", out.PacketsRx)
      .Get("packets_tx", out.PacketsTx)
      .Get("loss_percent", out.LossPercent)
      .Get("jitter_ms", out.JitterMs)
      .Get("secure", out.Secure)
      .Done();
}

Result<void> FromJson(const json& j, VoiceStatus& out) {
  return ObjectReader(j)
      .Get("joined", out.Joined)
      .Get("muted", out.Muted)
      .Get("deafened", out.Deafened)
      .Get("network_id", out.NetworkID)
      .Get("codec", out.Codec)
      .Get("participants", out.Participants)
      .Get("input_mode", out.InputMode)
      .Get("local_speaking", out.LocalSpeaking)
      .Get("transmitting", out.Transmitting)
      .Done();
}

Result<void> FromJson(const json& j, AudioDevice& out) {
  return ObjectReader(j).Get("id", out.ID).Get("name", out.Name).Get("is_default", out.IsDefault).Done();
}

Result<void> FromJson(const json& j, AudioDeviceList& out) {
  return ObjectReader(j).Get("capture", out.Capture).Get("playback", out.Playback).Done();
}

Result<void> FromJson(const json& j, std::vector<VoiceParticipant>& out) { return listFromJson(j, out); }
Result<void> FromJson(const json& j, std::vector<AudioDevice>& out) { return listFromJson(j, out); }

template <typename T>
Result<std::string> ToJsonText(const T& v) {
  return EncodeJson(ToJson(v));
}

template <typename T>
Result<T> FromJsonText(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error("parse JSON: malformed JSON"));
  T out{};
  if (auto r = FromJson(j, out); !r) return Fail(r.error());
  return out;
}

#define HOLVANE_RECORD_JSON(T)                             \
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
