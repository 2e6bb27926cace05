// Relay suppression: while a peer's direct path is in use (or awaited with
// no relay to fall back on), the relay manager drops what arrives from the
// peer's node key, so that WireGuard sees one copy of its traffic, from
// the path its endpoint names.
#include <set>
#include <string>

#include "holvaned/daemon.h"

namespace holvane::daemon {

void Daemon::setDERPSuppressedLocked(const wg::Key& peer, bool on) {
  if (!derpMgr || !table) return;
  if (auto r = table->Get(peer); r && !r->DERPNodeKey.empty()) derpMgr->SetSuppressed(r->DERPNodeKey, on);
}

void Daemon::syncDERPSuppressionLocked(const std::vector<routing::PeerRoute>& routes) {
  if (!derpMgr) return;
  // The relays and node keys of peers that left hold nothing in the
  // manager: a control plane that names new ones at every poll must not
  // make it keep them all.
  std::set<std::string> relays, keys;
  for (const auto& r : routes) {
    if (r.HasRelayPair()) relays.insert(r.DERPURL);
    if (!r.DERPNodeKey.empty()) keys.insert(r.DERPNodeKey);
  }
  derpMgr->Retain(relays, keys);
  for (const auto& r : routes) {
    if (!r.DERPNodeKey.empty()) derpMgr->SetSuppressed(r.DERPNodeKey, r.ICEPending || r.ICEReady);
  }
}

}  // namespace holvane::daemon
