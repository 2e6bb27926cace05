/*
 * Derives what is shown of the routes: a path word for one peer, one summary for the whole
 * connection, and the peer list sent over IPC. routePath is the base of both others, so a peer's
 * word in the list and its part in the summary agree. The functions work only on the routes passed
 * in and keep no state.
 */
#include "holvaned/path_views.h"

#include "base/encoding.h"
#include "ipc/convert.h"

namespace holvane::daemon {

// The order of the checks decides: a next hop hides any ICE state, and pending ICE hides ready. An
// error counts as degraded only with a relay pair; without one, a peer with a VPN address is
// waiting.
std::string routePath(const routing::PeerRoute* r) {
  if (r == nullptr) return ipc::kPathUnresolved;
  if (r->NextHop) return ipc::kPathNextHop;
  if (r->ICEPending) return ipc::kPathWaiting;
  if (r->ICEReady) return ipc::kPathDirect;
  if (!r->LastError.empty() && r->HasRelayPair()) return ipc::kPathDegraded;
  if (r->HasRelayPair()) return ipc::kPathDERP;
  if (r->VPN4.Valid() || r->VPN6.Valid()) return ipc::kPathWaiting;
  return ipc::kPathUnresolved;
}

RouteSummary summarizeRoutes(bool active, const std::vector<routing::PeerRoute>& routes) {
  if (!active) return {false, "", ipc::kPathInactive};
  if (routes.empty()) return {false, "", ipc::kPathNoPeers};
  std::string url;
  bool unresolved = false, degraded = false, waiting = false, derp = false, nextHop = false;
  for (const auto& r : routes) {
    std::string word = routePath(&r);
    bool nearRelay = word == ipc::kPathDERP || word == ipc::kPathWaiting || word == ipc::kPathDegraded;
    // The first relay URL found among peers on or near a relay stands for all; a direct peer's
    // relay is not shown.
    if (nearRelay && url.empty()) url = r.DERPURL;
    if (word == ipc::kPathDERP) {
      derp = true;
    } else if (word == ipc::kPathWaiting) {
      waiting = true;
    } else if (word == ipc::kPathDegraded) {
      degraded = true;
    } else if (word == ipc::kPathNextHop) {
      nextHop = true;
    } else if (word != ipc::kPathDirect) {
      unresolved = true;
    }
  }
  // The worst state present wins, whatever the number of peers in it: one direct peer and one on
  // derp give derp, and a further waiting peer makes it waiting, with the relay flag false.
  if (unresolved) return {derp, url, ipc::kPathDegraded};
  if (degraded) return {!url.empty(), url, ipc::kPathDegraded};
  if (waiting) return {false, url, ipc::kPathWaiting};
  if (derp) return {true, url, ipc::kPathDERP};
  if (nextHop) return {false, "", ipc::kPathNextHop};
  return {false, "", ipc::kPathDirect};
}

std::vector<ipc::ConnectedPeer> connectedPeers(const std::vector<routing::PeerRoute>& routes) {
  std::vector<ipc::ConnectedPeer> out;
  out.reserve(routes.size());
  for (const auto& r : routes) {
    ipc::ConnectedPeer p;
    p.PublicKey = r.KeyText();
    p.UserID = r.UserID;
    p.DisplayName = r.DisplayName;
    p.Name = r.Name;
    p.IP4 = r.VPN4.String();
    p.IP6 = r.VPN6.String();
    p.Path = routePath(&r);
    p.Direct = p.Path == ipc::kPathDirect;
    // Follows the ICE flags, not the path word, so a peer behind a next hop can show it while
    // Direct is false.
    p.Endpoint = r.ICEPending || r.ICEReady ? "ice" : "";
    p.CandidateEndpoint = r.DirectAddr ? r.DirectAddr->String() : "";
    p.RelayURL = r.DERPURL;
    p.NextHop = r.NextHop ? Base64Encode(*r.NextHop) : "";
    p.LatencyMs = r.LatencyMs;
    p.LastSeenSecs = r.LastSeen;
    if (!r.LastError.empty()) {
      p.LastError = r.LastError;
    } else if (p.Path == ipc::kPathWaiting && !r.ICEPending && !r.NextHop && !r.HasRelayPair()) {
      p.LastError = "no-derp-route";  // known only by its addresses
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace holvane::daemon
