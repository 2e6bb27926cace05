// Moving the connection between networks: entering one (its peers, its
// signalling channel, ICE for its peers), leaving it for the user config,
// and the mesh poll that keeps the entered peer set current. Each applied
// configuration also sets the peers the ICE manager may signal with.
#include <fmt/format.h>

#include <set>

#include "holvaned/apply_config.h"
#include "holvaned/connection.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"

namespace holvane::daemon {

namespace {

std::set<std::string> peerKeySet(const routing::Table& table) {
  std::set<std::string> keys;
  for (const auto& r : table.All()) keys.insert(r.KeyText());
  return keys;
}

bool hasNewPeer(const std::vector<routing::PeerRoute>& routes, const std::set<std::string>& before) {
  for (const auto& r : routes) {
    if (!before.contains(r.KeyText())) return true;
  }
  return false;
}

}  // namespace

Result<control::PeerConfig> fetchPeerConfig(control::ControlClient& client, const Context& ctx,
                                            const std::string& networkID) {
  auto [c, cancel] = WithTimeout(ctx, kConfigFetchTimeout);
  CancelOnExit done(cancel);
  return client.FetchConfig(c, networkID);
}

Result<void> Daemon::applyPeerConfig(tun::Interface& iface, routing::Table& routes, ice::Manager* ice,
                                     const control::PeerConfig& config) {
  std::set<std::string> before = peerKeySet(routes);
  Result<void> applied = applyConfig(iface, routes, keyPair->Private, config, log);
  if (ice != nullptr) {
    std::set<std::string> after = peerKeySet(routes);
    ice->SetAllowedPeers({after.begin(), after.end()});
    // A peer that left the configuration keeps no direct path open.
    for (const auto& key : before) {
      if (after.contains(key)) continue;
      ice->ClosePeer(key);
      log(fmt::format("peer {} left the configuration; its ICE session is closed", ice::shortKey(key)));
    }
  }
  return applied;
}

Result<void> Daemon::applyConfigLocked(const control::PeerConfig& config) {
  return applyPeerConfig(*tunIf, *table, iceMgr.get(), config);
}

Result<void> Daemon::enterRoom(const Context& ctx, const std::string& networkID) {
  std::lock_guard lk(connMu);
  if (!vpnActive || !cli || !tunIf || !table) return Fail(kErrVPNNotActive);
  auto config = fetchPeerConfig(*cli, ctx, networkID);
  if (!config) return Fail("fetch room config", config.error());
  if (auto applied = applyConfigLocked(*config); !applied) return Fail("apply room config", applied.error());
  std::vector<routing::PeerRoute> routes = table->All();
  syncDERPSuppressionLocked(routes);
  activeRoom = networkID;
  resetConnectivitySeqLocked();
  reportDERPReachabilityLocked(routes, kReasonDERPBaseline);
  startSignalLocked(networkID);
  startICEForRoutes(connCtx, routes);
  // A running engine seals its audio to the new network's peers from now
  // on, not from the next mesh poll.
  syncVoicePeersLocked();
  return Ok();
}

Result<void> Daemon::leaveRoom(const Context& ctx) {
  std::lock_guard lk(connMu);
  if (!vpnActive || !cli || !tunIf || !table) return Fail(kErrVPNNotActive);
  auto config = fetchPeerConfig(*cli, ctx, "");
  if (!config) return Fail("fetch user config", config.error());
  if (auto applied = applyConfigLocked(*config); !applied) return Fail("apply user config", applied.error());
  syncDERPSuppressionLocked(table->All());
  if (voice) {
    voice->Stop();
    voice.reset();
  }
  activeRoom.clear();
  resetConnectivitySeqLocked();
  if (sigCxl) {
    (*sigCxl)();
    sigCxl.reset();
  }
  return Ok();
}

void Daemon::startSignalLocked(const std::string& networkID) {
  if (disableICE || !cli || !connTasks || networkID.empty()) return;
  if (sigCxl) (*sigCxl)();
  auto [sigCtx, cancel] = WithCancel(connCtx);
  sigCxl = cancel;
  goLocked([client = cli, sigCtx = sigCtx, networkID] { client->Run(sigCtx, networkID); });
}

void Daemon::startICEForRoutes(const Context& ctx, const std::vector<routing::PeerRoute>& routes) {
  if (disableICE || !iceMgr || ctx.Done()) return;
  for (const auto& r : routes) {
    if (r.ICEReady || r.ICEPending || !r.LastError.empty()) continue;
    iceMgr->StartPeer(ctx, r.KeyText());
  }
}

void Daemon::meshLoop(const Context& ctx) {
  Ticker ticker(*clock, kMeshPollInterval);
  while (ticker.Wait(ctx)) {
    std::lock_guard lk(connMu);
    // A loop that waited for the lock past its connection's end must not
    // touch the next connection's parts.
    if (ctx.Done()) return;
    meshTickLocked(ctx);
  }
}

void Daemon::meshTickLocked(const Context& ctx) {
  if (!cli || !tunIf || !table) return;
  std::string network = activeRoom;
  auto config = fetchPeerConfig(*cli, ctx, network);
  if (!config) {
    log(fmt::format("mesh poll: {}", config.error().Text()));
    return;
  }
  std::set<std::string> before = peerKeySet(*table);
  if (auto applied = applyConfigLocked(*config); !applied) {
    log(fmt::format("mesh apply: {}", applied.error().Text()));
  }
  std::vector<routing::PeerRoute> routes = table->All();
  if (hasNewPeer(routes, before)) resetICEBackoffLocked();
  syncDERPSuppressionLocked(routes);
  if (!network.empty()) {
    reportDERPReachabilityLocked(routes, kReasonDERPBaseline);
    reportICEDirectReachabilityLocked(routes);
    startICEForRoutes(ctx, routes);
  }
  syncVoicePeersLocked();
}

}  // namespace holvane::daemon
