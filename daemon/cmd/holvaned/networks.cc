// Moving the connection between networks: entering one (its peers, its
// signalling channel, ICE for its peers), leaving it for the user config,
// and the mesh poll that keeps the entered peer set current. Each applied
// configuration also sets the peers the ICE manager may signal with.
//
// Each waits for the control plane with connMu released, so that status
// and disconnect are not held up by a slow one; what comes back is applied
// only to the connection, and for the mesh poll only to the network, that
// it was fetched for.
#include <fmt/format.h>

#include <set>

#include "base/process_limits.h"
#include "derp/constants.h"
#include "holvaned/apply_config.h"
#include "holvaned/budget.h"
#include "holvaned/connection.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"
#include "holvaned/peer_share.h"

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
                                     const routing::SelfAddresses& self, const control::PeerConfig& config) {
  // Past the largest network taken, the places are shared between the
  // users listed; whose devices were dropped is said once for each change.
  const bool over = config.Peers.size() > kMaxNetworkPeers;
  control::PeerConfig capped;
  std::string dropped;
  if (over) {
    SharedPeers shared = sharePeerPlaces(config.Peers, kMaxNetworkPeers);
    dropped = droppedPeersLine(config.Peers.size(), kMaxNetworkPeers, shared.dropped);
    capped.Relays = config.Relays;
    capped.Peers = std::move(shared.kept);
  }
  if (dropped != peersPastNetworkLimit && !dropped.empty()) log(dropped);
  peersPastNetworkLimit = dropped;
  std::set<std::string> before = peerKeySet(routes);
  RelaysPast relays;
  Result<void> applied = applyConfig(iface, routes, keyPair->Private, self, over ? capped : config, log, &relays);
  // So are the relays past the bound on relay clients.
  if (relays.peers > 0 && relays != relaysPast) {
    log(fmt::format("peer configuration names {} relays, more than the {} taken; {} peers past them have no relay",
                    relays.urls, derp::kMaxRelayClients, relays.peers));
  }
  relaysPast = relays;
  if (ice != nullptr) {
    std::set<std::string> after = peerKeySet(routes);
    ice->SetAllowedPeers({after.begin(), after.end()});
    // A peer that left the configuration keeps no direct path open. One
    // line says so for all of them: a control plane that replaces every
    // peer at each poll would otherwise write a thousand lines a poll.
    std::vector<std::string> left;
    for (const auto& key : before) {
      if (after.contains(key)) continue;
      ice->ClosePeer(key);
      left.push_back(key);
    }
    if (left.size() == 1) {
      log(fmt::format("peer {} left the configuration; its ICE session is closed", ice::shortKey(left[0])));
    } else if (left.size() > 1) {
      log(fmt::format("{} peers left the configuration; their ICE sessions are closed", left.size()));
    }
  }
  return applied;
}

Result<void> Daemon::applyConfigLocked(const control::PeerConfig& config) {
  auto self = selfAddressesNow(assignedIP4, assignedIP6);
  if (!self) return Fail(self.error());
  return applyPeerConfig(*tunIf, *table, iceMgr.get(), *self, config);
}

std::optional<Result<control::PeerConfig>> Daemon::fetchConfigUnlocked(std::unique_lock<std::mutex>& lk,
                                                                       const Context& ctx,
                                                                       const std::string& networkID) {
  std::shared_ptr<control::ControlClient> client = cli;
  Context conn = connCtx;
  auto [fetchCtx, cancel] = WithCancel(ctx);
  CancelOnExit done(cancel);
  // Disconnect cancels the connection's context under connMu: the fetch
  // ends then, not at its own limit.
  DoneRegistration ended = conn.OnDone([cancel = cancel] { cancel(); });
  lk.unlock();
  Result<control::PeerConfig> config = fetchPeerConfig(*client, fetchCtx, networkID);
  ended.Release();
  lk.lock();
  if (conn.Done()) return std::nullopt;
  return config;
}

Result<void> Daemon::enterRoom(const Context& ctx, const std::string& networkID) {
  std::unique_lock lk(connMu);
  if (!vpnActive || !cli || !tunIf || !table) return Fail(kErrVPNNotActive);
  auto config = fetchConfigUnlocked(lk, ctx, networkID);
  if (!config) return Fail(kErrVPNNotActive);
  if (!*config) return Fail("fetch room config", config->error());
  if (auto applied = applyConfigLocked(**config); !applied) return Fail("apply room config", applied.error());
  std::vector<routing::PeerRoute> routes = table->All();
  syncDERPSuppressionLocked(routes);
  activeRoom = networkID;
  ++networkChanges;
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
  std::unique_lock lk(connMu);
  if (!vpnActive || !cli || !tunIf || !table) return Fail(kErrVPNNotActive);
  auto config = fetchConfigUnlocked(lk, ctx, "");
  if (!config) return Fail(kErrVPNNotActive);
  if (!*config) return Fail("fetch user config", config->error());
  if (auto applied = applyConfigLocked(**config); !applied) return Fail("apply user config", applied.error());
  syncDERPSuppressionLocked(table->All());
  if (voice) {
    voice->Stop();
    voice.reset();
  }
  activeRoom.clear();
  ++networkChanges;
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
  if (auto started = goLocked([client = cli, sigCtx = sigCtx, networkID] { client->Run(sigCtx, networkID); });
      !started) {
    // The network stays entered, over the relay; the next entering tries again.
    log(fmt::format("signalling for {}: {}", networkID, started.error().Text()));
    (*sigCxl)();
    sigCxl.reset();
  }
}

void Daemon::startICEForRoutes(const Context& ctx, const std::vector<routing::PeerRoute>& routes) {
  if (disableICE || !iceMgr || ctx.Done()) return;
  for (const auto& r : routes) {
    if (r.ICEReady || r.ICEPending || !r.LastError.empty()) continue;
    iceMgr->StartPeer(ctx, r.KeyText());
  }
  // The manager refuses the sessions past its limit without a word; the
  // number of peers it leaves on the relay is said here, once for each.
  const size_t past = iceMgr->PeersPastLimit();
  if (past != peersPastDirectBudget && past > 0) {
    log(fmt::format("direct paths: the budget is in use; {} more peers stay on the relay", past));
  }
  peersPastDirectBudget = past;
}

void Daemon::meshLoop(const Context& ctx) {
  Ticker ticker(*clock, pacing.meshPoll);
  while (ticker.Wait(ctx)) {
    std::unique_lock lk(connMu);
    // A loop that waited for the lock past its connection's end must not
    // touch the next connection's parts.
    if (ctx.Done()) return;
    meshTickLocked(ctx, lk);
    lk.unlock();
    // A poll frees what its fetch, its configuration and its reports made,
    // in between what lives on; without this, each arena keeps those pages
    // and the daemon's resident memory creeps up over the weeks it runs.
    ReleaseFreeMemory();
  }
}

void Daemon::meshTickLocked(const Context& ctx, std::unique_lock<std::mutex>& lk) {
  if (!cli || !tunIf || !table) return;
  std::string network = activeRoom;
  uint64_t changes = networkChanges;
  auto config = fetchConfigUnlocked(lk, ctx, network);
  if (!config) return;
  if (!*config) {
    log(fmt::format("mesh poll: {}", config->error().Text()));
    return;
  }
  // Entering or leaving meanwhile applied a newer configuration than this.
  if (networkChanges != changes) return;
  std::set<std::string> before = peerKeySet(*table);
  if (auto applied = applyConfigLocked(**config); !applied) {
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
