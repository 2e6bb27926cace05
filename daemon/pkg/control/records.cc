/*
 * Turns the control plane's records into JSON and back. One Members list per record names its JSON
 * members and serves both directions, so a member added there is written and read under the same
 * name. ToJsonValue and ToJsonText start from jsonrecord::Encode; FromReplyBody parses text and
 * hands the value to FromJsonValue, which calls Decode. The instantiations at the end let other
 * files link against these four templates, which the header only declares.
 */
#include "control/records.h"

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"

namespace holvane::control {

using jsonrecord::RecordRef;
using jsonrecord::When;

// Each record's members, once, in JSON order: the writer and the reader of
// base/json_record.h both walk these lists.

template <typename S, typename V>
requires RecordRef<S, RegisterRequest>
void Members(S& r, V& v) {
  v("public_key", r.PublicKey);
  v("name", r.Name);
  v("platform", r.Platform);
  v("derp_node_key", r.DERPNodeKey, When::kOmitEmpty);
  v("wg_endpoint", r.WGEndpoint, When::kOmitEmpty);
}

// PeerInfo, like RemotePeer, RelayEntry and STUNServer, is reached only as part of another record,
// so it needs this list but no HOLVANE_CONTROL_RECORD line.
template <typename S, typename V>
requires RecordRef<S, PeerInfo>
void Members(S& r, V& v) {
  v("id", r.ID);
  v("user_id", r.UserID);
  v("public_key", r.PublicKey);
  v("name", r.Name);
  v("platform", r.Platform);
  v("ip4", r.IP4);
  v("ip6", r.IP6);
}

template <typename S, typename V>
requires RecordRef<S, RegisterResponse>
void Members(S& r, V& v) {
  v("peer", r.Peer);
  v("config", r.Config);
}

template <typename S, typename V>
requires RecordRef<S, RemotePeer>
void Members(S& r, V& v) {
  v("id", r.ID);
  v("user_id", r.UserID, When::kOmitEmpty);
  v("public_key", r.PublicKey);
  v("ip4", r.IP4);
  v("ip6", r.IP6);
  v("name", r.Name);
  v("display_name", r.DisplayName, When::kOmitEmpty);
  v("last_seen", r.LastSeen, When::kOmitEmpty);
  v("derp_node_key", r.DERPNodeKey, When::kOmitEmpty);
  v("endpoint", r.Endpoint, When::kOmitEmpty);
  v("derp_url", r.DERPURL, When::kOmitEmpty);
  v("next_hop_public_key", r.NextHopPublicKey, When::kOmitEmpty);
}

template <typename S, typename V>
requires RecordRef<S, RelayEntry>
void Members(S& r, V& v) {
  v("hostname", r.Hostname);
  v("port", r.Port);
  v("region", r.Region);
}

template <typename S, typename V>
requires RecordRef<S, PeerConfig>
void Members(S& r, V& v) {
  v("peers", r.Peers);
  v("relays", r.Relays);
}

// The first five members are written even when empty or false: a default report becomes
// {"network_id":"","peer_public_key":"","direct":false,"ice_direct":false,"wg_reachable":false}. A
// receiver thus sees an explicit false there, while a missing "flapping" has to be read as false.
template <typename S, typename V>
requires RecordRef<S, ConnectivityReport>
void Members(S& r, V& v) {
  v("network_id", r.NetworkID);
  v("peer_public_key", r.PeerPublicKey);
  v("direct", r.Direct);
  v("ice_direct", r.ICEDirect);
  v("wg_reachable", r.WGReachable);
  v("transport", r.Transport, When::kOmitEmpty);
  v("rtt_ms", r.RTTMs, When::kOmitEmpty);
  v("reason", r.Reason, When::kOmitEmpty);
  v("source", r.Source, When::kOmitEmpty);
  v("reporter_epoch", r.ReporterEpoch, When::kOmitEmpty);
  v("seq", r.Seq, When::kOmitEmpty);
  v("observed_at", r.ObservedAt, When::kOmitEmpty);
  v("path_transitions", r.PathTransitions, When::kOmitEmpty);
  v("flapping", r.Flapping, When::kOmitEmpty);
}

template <typename S, typename V>
requires RecordRef<S, STUNServer>
void Members(S& r, V& v) {
  v("host", r.Host);
  v("port", r.Port);
  v("region", r.Region);
}

template <typename S, typename V>
requires RecordRef<S, STUNServersResponse>
void Members(S& r, V& v) {
  v("servers", r.Servers);
  v("source", r.Source);
}

template <typename S, typename V>
requires RecordRef<S, DeviceTokenRequest>
void Members(S& r, V& v) { v("device_token", r.DeviceToken); }

template <typename S, typename V>
requires RecordRef<S, DeviceTokenResponse>
void Members(S& r, V& v) {
  v("token", r.Token);
  v("user_id", r.UserID);
  v("expires_at", r.ExpiresAt);
}

template <typename S, typename V>
requires RecordRef<S, SignalMessage>
void Members(S& r, V& v) {
  v("type", r.Type);
  v("from", r.From, When::kOmitEmpty);
  v("to", r.To, When::kOmitEmpty);
  // Stays an undecoded value here because its shape depends on "type"; the receiver turns it into
  // an ICEOffer or ICECandidates with FromJsonValue.
  v("payload", r.Payload, When::kOmitEmpty);
  v("peers", r.Peers, When::kOmitEmpty);
}

template <typename S, typename V>
requires RecordRef<S, ICEOffer>
void Members(S& r, V& v) {
  v("ufrag", r.Ufrag);
  v("pwd", r.Pwd);
  // An offer without candidates still carries the member, as null; reading that null back leaves
  // the list empty.
  v("candidates", r.Candidates, When::kNullWhenEmpty);
}

template <typename S, typename V>
requires RecordRef<S, ICECandidates>
void Members(S& r, V& v) { v("candidates", r.Candidates); }

template <typename T>
nlohmann::ordered_json ToJsonValue(const T& record) {
  return jsonrecord::Encode(record);
}

template <typename T>
Result<std::string> ToJsonText(const T& record) {
  return EncodeJson(jsonrecord::Encode(record));
}

template <typename T>
Result<T> FromJsonValue(const nlohmann::ordered_json& value) {
  // Decode fills this local record, so when a member fails, the caller gets the error and no
  // half-filled record.
  T out{};
  // A reply body of "null" therefore succeeds: as a PeerConfig it has no peers and no relays.
  if (value.is_null()) return out;
  if (auto r = jsonrecord::Decode(value, out); !r) return Fail(r.error());
  return out;
}

// Less strict than the signalling channel, which wants the whole message to be one value:
// {"token":"a"} followed by other text still gives Token "a".
template <typename T>
Result<T> FromReplyBody(std::string_view body) {
  auto value = ParseFirstJsonValue(body);
  if (!value) return Fail(value.error());
  return FromJsonValue<T>(*value);
}

// A record that other files convert directly needs a line below; without it their calls compile
// but fail to link.
#define HOLVANE_CONTROL_RECORD(T)                                       \
  template nlohmann::ordered_json ToJsonValue<T>(const T& record);      \
  template Result<std::string> ToJsonText<T>(const T& record);          \
  template Result<T> FromJsonValue<T>(const nlohmann::ordered_json& v); \
  template Result<T> FromReplyBody<T>(std::string_view body);
HOLVANE_CONTROL_RECORD(RegisterRequest)
HOLVANE_CONTROL_RECORD(RegisterResponse)
HOLVANE_CONTROL_RECORD(PeerConfig)
HOLVANE_CONTROL_RECORD(ConnectivityReport)
HOLVANE_CONTROL_RECORD(STUNServersResponse)
HOLVANE_CONTROL_RECORD(DeviceTokenRequest)
HOLVANE_CONTROL_RECORD(DeviceTokenResponse)
HOLVANE_CONTROL_RECORD(SignalMessage)
HOLVANE_CONTROL_RECORD(ICEOffer)
HOLVANE_CONTROL_RECORD(ICECandidates)
#undef HOLVANE_CONTROL_RECORD

}  // namespace holvane::control
