/*
 * Copies status records into protocol messages and back, member by member. Three kinds of value
 * need more than a copy: path and input-mode words go through tables searched in both directions,
 * transport counters go through a table of member pointers, and the peer count and MTU are clamped
 * to 32 bits on the way out. Nested records and lists reuse the converter of their element where
 * there is one. Converters that take a message pointer read a null as the message's default
 * instance, so they need no separate branch for it. Nothing is kept between calls.
 */
#include "ipc/convert.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace holvane::ipc {

namespace {

// Each word and each number stands in one row, so the two lookups undo each other for every row.
// The number 0 has no row: it is what an unknown word becomes, and it reads back as the empty
// text.
const std::pair<const char*, v1::Path> kPathWords[] = {
    {kPathInactive, v1::PATH_INACTIVE}, {kPathNoPeers, v1::PATH_NO_PEERS},
    {kPathWaiting, v1::PATH_WAITING},   {kPathDirect, v1::PATH_DIRECT},
    {kPathDERP, v1::PATH_DERP},         {kPathNextHop, v1::PATH_NEXT_HOP},
    {kPathDegraded, v1::PATH_DEGRADED}, {kPathUnresolved, v1::PATH_UNRESOLVED},
};

const std::pair<const char*, v1::VoiceInputMode> kInputModeWords[] = {
    {kInputModeVoiceActivity, v1::VOICE_INPUT_MODE_VOICE_ACTIVITY},
    {kInputModePushToTalk, v1::VOICE_INPUT_MODE_PUSH_TO_TALK},
    {kInputModeOpenMic, v1::VOICE_INPUT_MODE_OPEN_MIC},
};

// Compares the text, not the pointers, because word is a std::string. Enum{} is the value 0, which
// the tables leave free for "no such word".
template <typename Enum, size_t N>
Enum wordToEnum(const std::pair<const char*, Enum> (&table)[N], const std::string& word) {
  for (const auto& [w, e] : table) {
    if (word == w) return e;
  }
  return Enum{};
}

// Takes a plain int so that a number without an enumerator, such as 99, can be looked up too; it
// falls through to the empty text.
template <typename Enum, size_t N>
std::string enumToWord(const std::pair<const char*, Enum> (&table)[N], int number) {
  for (const auto& [w, e] : table) {
    if (static_cast<int>(e) == number) return w;
  }
  return "";
}

// The protocol carries counts as 32-bit unsigned numbers.
uint32_t toUint32(int64_t v) {
  // The limits are tested before the cast because the cast wraps: -3 would become 4294967293 and
  // 2^40 would become 0. Here they give 0 and 4294967295.
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The eighteen counters, copied one to one in both directions.
struct Counter {
  // A row ties a member of the record to the getter and setter of one message field, so a single
  // loop serves each direction.
  uint64_t TransportStats::*record;
  uint64_t (v1::TransportStats::*get)() const;
  void (v1::TransportStats::*set)(uint64_t);
};
// The three pointers of a row must name the same counter. All rows have the same types, so the
// compiler accepts a mismatch, and a row with both accessors of a wrong field could still survive
// a round trip. A counter without a row would be left at 0 in the converted result. MTU is not
// listed because it is a clamped 32-bit field.
const Counter kCounters[] = {
    {&TransportStats::ICESentPackets, &v1::TransportStats::ice_sent_packets, &v1::TransportStats::set_ice_sent_packets},
    {&TransportStats::ICERecvPackets, &v1::TransportStats::ice_recv_packets, &v1::TransportStats::set_ice_recv_packets},
    {&TransportStats::ICERecvDrops, &v1::TransportStats::ice_recv_drops, &v1::TransportStats::set_ice_recv_drops},
    {&TransportStats::ICESendErrors, &v1::TransportStats::ice_send_errors, &v1::TransportStats::set_ice_send_errors},
    {&TransportStats::ICERecvErrors, &v1::TransportStats::ice_recv_errors, &v1::TransportStats::set_ice_recv_errors},
    {&TransportStats::ICEProbeSent, &v1::TransportStats::ice_probe_sent, &v1::TransportStats::set_ice_probe_sent},
    {&TransportStats::ICEProbeAckSent, &v1::TransportStats::ice_probe_ack_sent,
     &v1::TransportStats::set_ice_probe_ack_sent},
    {&TransportStats::ICEProbeAckReceived, &v1::TransportStats::ice_probe_ack_received,
     &v1::TransportStats::set_ice_probe_ack_received},
    {&TransportStats::ICEProbeTimeouts, &v1::TransportStats::ice_probe_timeouts,
     &v1::TransportStats::set_ice_probe_timeouts},
    {&TransportStats::ICEProbeInvalid, &v1::TransportStats::ice_probe_invalid,
     &v1::TransportStats::set_ice_probe_invalid},
    {&TransportStats::ICEMaxPacketBytes, &v1::TransportStats::ice_max_packet_bytes,
     &v1::TransportStats::set_ice_max_packet_bytes},
    {&TransportStats::DERPSentPackets, &v1::TransportStats::derp_sent_packets,
     &v1::TransportStats::set_derp_sent_packets},
    {&TransportStats::DERPRecvPackets, &v1::TransportStats::derp_recv_packets,
     &v1::TransportStats::set_derp_recv_packets},
    {&TransportStats::DERPRecvDrops, &v1::TransportStats::derp_recv_drops, &v1::TransportStats::set_derp_recv_drops},
    {&TransportStats::DERPSuppressedPackets, &v1::TransportStats::derp_suppressed_packets,
     &v1::TransportStats::set_derp_suppressed_packets},
    {&TransportStats::DERPSendErrors, &v1::TransportStats::derp_send_errors, &v1::TransportStats::set_derp_send_errors},
    {&TransportStats::DERPRecvErrors, &v1::TransportStats::derp_recv_errors, &v1::TransportStats::set_derp_recv_errors},
    {&TransportStats::DERPMaxPacketBytes, &v1::TransportStats::derp_max_packet_bytes,
     &v1::TransportStats::set_derp_max_packet_bytes},
};

// The default instance is a static object, so the reference returned for null stays usable. For a
// real message the reference is good only as long as the caller's message lives.
template <typename Msg>
const Msg& orDefault(const Msg* m) {
  return m != nullptr ? *m : Msg::default_instance();
}

}  // namespace

v1::Path PathToProto(const std::string& word) { return wordToEnum(kPathWords, word); }
std::string PathFromProto(int path) { return enumToWord(kPathWords, path); }
v1::VoiceInputMode VoiceInputModeToProto(const std::string& word) { return wordToEnum(kInputModeWords, word); }
std::string VoiceInputModeFromProto(int mode) { return enumToWord(kInputModeWords, mode); }

v1::TransportStats TransportToProto(const TransportStats& r) {
  v1::TransportStats m;
  m.set_mtu(toUint32(r.MTU));
  // The parentheses are needed, since a call binds tighter than the member-pointer operator.
  for (const auto& c : kCounters) (m.*c.set)(r.*c.record);
  return m;
}

// PeerCount is clamped and PathSummary is looked up; the rest is copied. Going through
// mutable_transport() marks the nested message as present even when all its numbers are 0, so a
// receiver can tell it from a status sent without one.
v1::DaemonStatus StatusToProto(const DaemonStatus& r) {
  v1::DaemonStatus m;
  m.set_running(r.Running);
  m.set_vpn_active(r.VPNActive);
  m.set_ipv4(r.IP4);
  m.set_ipv6(r.IP6);
  m.set_network_id(r.NetworkID);
  m.set_peer_count(toUint32(r.PeerCount));
  m.set_relay_used(r.RelayUsed);
  m.set_relay_url(r.RelayURL);
  m.set_path_summary(PathToProto(r.PathSummary));
  m.set_path_flaps_total(r.PathFlapsTotal);
  *m.mutable_transport() = TransportToProto(r.Transport);
  return m;
}

// Only the path word is translated. The numbers are passed on without clamping, so a negative
// LastSeenSecs such as -4 arrives as it was.
v1::ConnectedPeer PeerToProto(const ConnectedPeer& r) {
  v1::ConnectedPeer m;
  m.set_public_key(r.PublicKey);
  m.set_user_id(r.UserID);
  m.set_display_name(r.DisplayName);
  m.set_name(r.Name);
  m.set_ipv4(r.IP4);
  m.set_ipv6(r.IP6);
  m.set_direct(r.Direct);
  m.set_path(PathToProto(r.Path));
  m.set_endpoint(r.Endpoint);
  m.set_candidate_endpoint(r.CandidateEndpoint);
  m.set_relay_url(r.RelayURL);
  m.set_next_hop_public_key(r.NextHop);
  m.set_latency_ms(r.LatencyMs);
  m.set_last_seen_seconds(r.LastSeenSecs);
  m.set_last_error(r.LastError);
  m.set_path_transitions(r.PathTransitions);
  m.set_path_dwell_seconds(r.PathDwellSecs);
  m.set_flapping(r.Flapping);
  return m;
}

google::protobuf::RepeatedPtrField<v1::ConnectedPeer> PeersToProto(const std::vector<ConnectedPeer>& r) {
  google::protobuf::RepeatedPtrField<v1::ConnectedPeer> out;
  // Add() appends an empty entry and returns a pointer to it, so the output keeps the order and
  // length of the input.
  for (const auto& p : r) *out.Add() = PeerToProto(p);
  return out;
}

v1::VoiceStatus VoiceStatusToProto(const VoiceStatus& r) {
  v1::VoiceStatus m;
  m.set_joined(r.Joined);
  m.set_muted(r.Muted);
  m.set_deafened(r.Deafened);
  m.set_network_id(r.NetworkID);
  m.set_codec(r.Codec);
  for (const auto& p : r.Participants) {
    v1::VoiceParticipant* pm = m.add_participants();
    pm->set_public_key(p.PublicKey);
    pm->set_speaking(p.Speaking);
    pm->set_packets_rx(p.PacketsRx);
    pm->set_packets_tx(p.PacketsTx);
    pm->set_loss_percent(p.LossPercent);
    pm->set_jitter_ms(p.JitterMs);
    pm->set_secure(p.Secure);
  }
  // An unknown mode word does not fail the status; it is sent as 0 and the other fields still
  // arrive.
  m.set_input_mode(VoiceInputModeToProto(r.InputMode));
  m.set_local_speaking(r.LocalSpeaking);
  m.set_transmitting(r.Transmitting);
  return m;
}

v1::LocalProfile LocalProfileToProto(const LocalProfile& r) {
  v1::LocalProfile m;
  m.set_public_key(r.PublicKey);
  m.set_enrolled(r.Enrolled);
  m.set_device_id(r.DeviceID);
  m.set_device_name(r.DeviceName);
  m.set_user_id(r.UserID);
  return m;
}

google::protobuf::RepeatedPtrField<v1::AudioDevice> AudioDevicesToProto(const std::vector<AudioDevice>& r) {
  google::protobuf::RepeatedPtrField<v1::AudioDevice> out;
  for (const auto& d : r) {
    v1::AudioDevice* m = out.Add();
    m->set_id(d.ID);
    m->set_name(d.Name);
    m->set_is_default(d.IsDefault);
  }
  return out;
}

TransportStats TransportFromProto(const v1::TransportStats* msg) {
  const v1::TransportStats& m = orDefault(msg);
  TransportStats r;
  // Widening loses nothing, but a value clamped when it was sent stays clamped: 2^40 comes back as
  // 4294967295.
  r.MTU = m.mtu();
  for (const auto& c : kCounters) r.*c.record = (m.*c.get)();
  return r;
}

DaemonStatus StatusFromProto(const v1::DaemonStatus* msg) {
  const v1::DaemonStatus& m = orDefault(msg);
  DaemonStatus r;
  r.Running = m.running();
  r.VPNActive = m.vpn_active();
  r.IP4 = m.ipv4();
  r.IP6 = m.ipv6();
  r.NetworkID = m.network_id();
  // The message has one field for both members, so a record sent with NetworkID "abc" and RoomID
  // "xyz" comes back with "abc" in both.
  r.RoomID = m.network_id();
  r.PeerCount = m.peer_count();
  r.RelayUsed = m.relay_used();
  r.RelayURL = m.relay_url();
  r.PathSummary = PathFromProto(m.path_summary());
  r.PathFlapsTotal = m.path_flaps_total();
  // An absent nested message is passed on as null, which leaves the all-zero case to the transport
  // converter.
  r.Transport = TransportFromProto(m.has_transport() ? &m.transport() : nullptr);
  return r;
}

// The path arrives as a number and may be one this build has no word for; Path is then empty while
// the other members are filled as usual.
ConnectedPeer PeerFromProto(const v1::ConnectedPeer* msg) {
  const v1::ConnectedPeer& m = orDefault(msg);
  ConnectedPeer r;
  r.PublicKey = m.public_key();
  r.UserID = m.user_id();
  r.DisplayName = m.display_name();
  r.Name = m.name();
  r.IP4 = m.ipv4();
  r.IP6 = m.ipv6();
  r.Direct = m.direct();
  r.Path = PathFromProto(m.path());
  r.Endpoint = m.endpoint();
  r.CandidateEndpoint = m.candidate_endpoint();
  r.RelayURL = m.relay_url();
  r.NextHop = m.next_hop_public_key();
  r.LatencyMs = m.latency_ms();
  r.LastSeenSecs = m.last_seen_seconds();
  r.LastError = m.last_error();
  r.PathTransitions = m.path_transitions();
  r.PathDwellSecs = m.path_dwell_seconds();
  r.Flapping = m.flapping();
  return r;
}

std::vector<ConnectedPeer> PeersFromProto(const google::protobuf::RepeatedPtrField<v1::ConnectedPeer>& m) {
  std::vector<ConnectedPeer> out;
  out.reserve(m.size());
  // An entry with no fields set still gives a record, so positions in the result match those in
  // the message.
  for (const auto& p : m) out.push_back(PeerFromProto(&p));
  return out;
}

VoiceStatus VoiceStatusFromProto(const v1::VoiceStatus* msg) {
  const v1::VoiceStatus& m = orDefault(msg);
  VoiceStatus r;
  r.Joined = m.joined();
  r.Muted = m.muted();
  r.Deafened = m.deafened();
  r.NetworkID = m.network_id();
  r.Codec = m.codec();
  for (const auto& p : m.participants()) {
    // The values are positional and must follow the member order of VoiceParticipant. Swapping two
    // of the same type, such as the received and sent packet counts, would still compile.
    r.Participants.push_back(VoiceParticipant{p.public_key(), p.speaking(), p.packets_rx(), p.packets_tx(),
                                              p.loss_percent(), p.jitter_ms(), p.secure()});
  }
  r.InputMode = VoiceInputModeFromProto(m.input_mode());
  r.LocalSpeaking = m.local_speaking();
  r.Transmitting = m.transmitting();
  return r;
}

LocalProfile LocalProfileFromProto(const v1::LocalProfile* msg) {
  const v1::LocalProfile& m = orDefault(msg);
  // Also positional: this list must change together with the member order of LocalProfile.
  return LocalProfile{m.public_key(), m.enrolled(), m.device_id(), m.device_name(), m.user_id()};
}

std::vector<AudioDevice> AudioDevicesFromProto(const google::protobuf::RepeatedPtrField<v1::AudioDevice>& m) {
  std::vector<AudioDevice> out;
  out.reserve(m.size());
  // The order here is that of the members of AudioDevice: id, name, default flag.
  for (const auto& d : m) out.push_back(AudioDevice{d.id(), d.name(), d.is_default()});
  return out;
}

}  // namespace holvane::ipc
