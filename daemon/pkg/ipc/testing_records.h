// Status records with every member set, shared by the record tests.
#pragma once

#include "ipc/status_records.h"

namespace holvane::ipc::testing {

// Gives each counter a different value, so a mix-up between two of them changes the JSON.
inline TransportStats FullTransport() {
  TransportStats t;
  // Set apart from the loop because it is signed and cannot be listed as a uint64_t pointer.
  t.MTU = 1280;
  uint64_t n = 1;
  // Listed in JSON order, so the written counters read 1 to 18; a new counter belongs at its
  // matching place, and the expected text changes with it.
  for (uint64_t* c :
       {&t.ICESentPackets, &t.ICERecvPackets, &t.ICERecvDrops, &t.ICESendErrors, &t.ICERecvErrors, &t.ICEProbeSent,
        &t.ICEProbeAckSent, &t.ICEProbeAckReceived, &t.ICEProbeTimeouts, &t.ICEProbeInvalid, &t.ICEMaxPacketBytes,
        &t.DERPSentPackets, &t.DERPRecvPackets, &t.DERPRecvDrops, &t.DERPSuppressedPackets, &t.DERPSendErrors,
        &t.DERPRecvErrors, &t.DERPMaxPacketBytes}) {
    *c = n++;
  }
  return t;
}

inline DaemonStatus FullStatus() {
  DaemonStatus s;
  s.Running = true;
  s.VPNActive = true;
  s.IP4 = "100.64.0.2";
  s.IP6 = "fd7a::2";
  s.NetworkID = "net-1";
  s.RoomID = "net-1";
  s.PeerCount = 3;
  s.RelayUsed = true;
  s.RelayURL = "https://derp.example/derp";
  s.PathSummary = "derp";
  // The largest uint64_t, to test the full unsigned range.
  s.PathFlapsTotal = 18446744073709551615ull;
  s.Transport = FullTransport();
  return s;
}

inline ConnectedPeer FullPeer() {
  ConnectedPeer p;
  p.PublicKey = "pk+/=";
  p.UserID = "u1";
  // Holds the characters that the JSON writer escapes.
  p.DisplayName = "Ada <dev> & co";
  p.Name = "laptop";
  p.IP4 = "100.64.0.3";
  p.IP6 = "fd7a::3";
  p.Direct = true;
  p.Path = "next-hop";
  p.Endpoint = "ice://pk";
  p.CandidateEndpoint = "192.0.2.1:4000";
  p.RelayURL = "https://derp.example/derp";
  p.NextHop = "hop-key";
  p.LatencyMs = 12.5;
  p.LastSeenSecs = -4;
  p.LastError = "probe timeout";
  p.PathTransitions = 9;
  p.PathDwellSecs = 61;
  p.Flapping = true;
  return p;
}

inline VoiceStatus FullVoice() {
  VoiceStatus v;
  v.Joined = true;
  v.Muted = true;
  v.Deafened = true;
  v.NetworkID = "net-1";
  v.Codec = "opus";
  // Filled by position, so reordering VoiceParticipant's fields would shift these values. The
  // second entry supplies the fractional numbers.
  v.Participants = {{"pk1", true, 10, 20, 0, 0, true}, {"pk2", false, 1, 2, 2.5, 0.25, false}};
  v.InputMode = "push_to_talk";
  v.LocalSpeaking = true;
  v.Transmitting = true;
  return v;
}

inline LocalProfile FullProfile() { return {"pk", true, "dev-1", "my pc", "u1"}; }

}  // namespace holvane::ipc::testing
