/*
 * Flattens the counters of the direct and relay paths into one status record: the member function
 * takes a snapshot from each manager that exists, and the free function copies them over.
 */
#include "holvaned/daemon.h"
#include "holvaned/path_views.h"
#include "tun/constants.h"

namespace holvane::daemon {

// Either pointer may be null; that path's fields then keep the record's defaults.
ipc::TransportStats transportStats(const derp::Stats* relay, const ice::Stats* direct) {
  ipc::TransportStats t;
  // Set even when both pointers are null: the constant, not a value read from a running tunnel.
  t.MTU = tun::kDefaultMTU;
  if (direct) {
    t.ICESentPackets = direct->SentPackets;
    t.ICERecvPackets = direct->RecvPackets;
    t.ICERecvDrops = direct->RecvQueueDrops;
    t.ICESendErrors = direct->SendErrors;
    t.ICERecvErrors = direct->RecvErrors;
    t.ICEProbeSent = direct->ProbeSent;
    t.ICEProbeAckSent = direct->ProbeAckSent;
    t.ICEProbeAckReceived = direct->ProbeAckReceived;
    t.ICEProbeTimeouts = direct->ProbeTimeouts;
    t.ICEProbeInvalid = direct->ProbeInvalid;
    t.ICEMaxPacketBytes = direct->MaxPacketBytes;
  }
  if (relay) {
    t.DERPSentPackets = relay->SentPackets;
    t.DERPRecvPackets = relay->RecvPackets;
    t.DERPRecvDrops = relay->RecvQueueDrops;
    t.DERPSuppressedPackets = relay->SuppressedPackets;
    t.DERPSendErrors = relay->SendErrors;
    t.DERPRecvErrors = relay->RecvErrors;
    t.DERPMaxPacketBytes = relay->MaxPacketBytes;
  }
  return t;
}

// The caller holds connMu, under which the managers are read. The optionals own the snapshots
// while transportStats reads them through pointers.
ipc::TransportStats Daemon::transportStatsLocked() {
  std::optional<derp::Stats> relay;
  std::optional<ice::Stats> direct;
  if (derpMgr) relay = derpMgr->Stats();
  if (iceMgr) direct = iceMgr->Stats();
  return transportStats(relay ? &*relay : nullptr, direct ? &*direct : nullptr);
}

}  // namespace holvane::daemon
