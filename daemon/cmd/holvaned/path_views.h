// What the status commands show of the peers: each peer's path word, the
// one summary of them all, and the per-peer status records. They work on
// route copies (Table::All) and take no lock.
#pragma once

#include <string>
#include <vector>

#include "derp/manager.h"
#include "ice/stats.h"
#include "ipc/status_records.h"
#include "routing/route.h"

namespace holvane::daemon {

// The path word of one route (nullptr: "unresolved"); the first that holds
// of: "next-hop", "waiting" (pending), "direct" (ready), "degraded" (a
// relay pair and a last error), "derp" (a relay pair), "waiting" (only its
// addresses), "unresolved".
std::string routePath(const routing::PeerRoute* route);

struct RouteSummary {
  bool relayUsed = false;
  std::string relayURL;
  std::string path;  // a path word
};

// The daemon's one path word over all routes: "inactive" when the VPN is
// down, "no-peers" without routes; else "degraded" when some peer is
// unresolved or degraded, then "waiting", "derp", "next-hop" and "direct"
// in that order. The relay URL is that of the first peer using or waiting
// near a relay.
RouteSummary summarizeRoutes(bool active, const std::vector<routing::PeerRoute>& routes);

// One status record per route, in order; path telemetry left at zero.
std::vector<ipc::ConnectedPeer> connectedPeers(const std::vector<routing::PeerRoute>& routes);

// The transport counters: MTU 1280, then the ICE and relay counters in
// their order (nullptr: that manager does not exist, its members stay 0).
ipc::TransportStats transportStats(const derp::Stats* relay, const ice::Stats* direct);

}  // namespace holvane::daemon
