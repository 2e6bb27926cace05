// Status records to protocol messages (daemon side) and back (client side).
//
// No conversion fails. What does not survive the trip:
//   - RoomID is not sent; it comes back as NetworkID's text;
//   - a negative PeerCount or MTU is sent as 0 (and one above the
//     protocol's 32 bits as the largest 32-bit value);
//   - a path or input-mode word outside the tables is sent as 0 and comes
//     back empty. Words are compared byte for byte ("Direct" is not a word).
#pragma once

#include <string>
#include <vector>

#include "holvane/v1/daemon.pb.h"
#include "holvane/v1/media.pb.h"
#include "ipc/status_records.h"

namespace holvane::ipc {

// Path words, the values of DaemonStatus::PathSummary and ConnectedPeer::Path.
inline constexpr const char* kPathInactive = "inactive";
inline constexpr const char* kPathNoPeers = "no-peers";
inline constexpr const char* kPathWaiting = "waiting";
inline constexpr const char* kPathDirect = "direct";
inline constexpr const char* kPathDERP = "derp";
inline constexpr const char* kPathNextHop = "next-hop";
inline constexpr const char* kPathDegraded = "degraded";
inline constexpr const char* kPathUnresolved = "unresolved";

// Input-mode words, the values of VoiceStatus::InputMode.
inline constexpr const char* kInputModeVoiceActivity = "voice_activity";
inline constexpr const char* kInputModePushToTalk = "push_to_talk";
inline constexpr const char* kInputModeOpenMic = "open_mic";

// Word <-> enum; unknown words give 0, unknown numbers give "".
v1::Path PathToProto(const std::string& word);
std::string PathFromProto(int path);
v1::VoiceInputMode VoiceInputModeToProto(const std::string& word);
std::string VoiceInputModeFromProto(int mode);

// Daemon side.
v1::TransportStats TransportToProto(const TransportStats& r);
v1::DaemonStatus StatusToProto(const DaemonStatus& r);
v1::ConnectedPeer PeerToProto(const ConnectedPeer& r);
google::protobuf::RepeatedPtrField<v1::ConnectedPeer> PeersToProto(const std::vector<ConnectedPeer>& r);
v1::VoiceStatus VoiceStatusToProto(const VoiceStatus& r);
v1::LocalProfile LocalProfileToProto(const LocalProfile& r);
google::protobuf::RepeatedPtrField<v1::AudioDevice> AudioDevicesToProto(const std::vector<AudioDevice>& r);

// Client side. A null message gives the all-zero record, as does an empty
// message or list entry.
TransportStats TransportFromProto(const v1::TransportStats* m);
DaemonStatus StatusFromProto(const v1::DaemonStatus* m);
ConnectedPeer PeerFromProto(const v1::ConnectedPeer* m);
std::vector<ConnectedPeer> PeersFromProto(const google::protobuf::RepeatedPtrField<v1::ConnectedPeer>& m);
VoiceStatus VoiceStatusFromProto(const v1::VoiceStatus* m);
LocalProfile LocalProfileFromProto(const v1::LocalProfile* m);
std::vector<AudioDevice> AudioDevicesFromProto(const google::protobuf::RepeatedPtrField<v1::AudioDevice>& m);

}  // namespace holvane::ipc
