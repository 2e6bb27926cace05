// A peer's direct path, as the ICE manager's callbacks and the diagnostic
// fallback move it: ready (the relay's copy of the peer's traffic is
// dropped, then the WireGuard endpoint becomes the ICE path) and back to the
// relay (fallback state, relay admitted, session closed, retry scheduled).
// Each step changes state under connMu and logs and reports after
// releasing it.
#include <fmt/format.h>

#include <optional>

#include "base/text_forms.h"
#include "holvaned/apply_config.h"
#include "holvaned/connection.h"
#include "holvaned/connectivity_reports.h"
#include "holvaned/daemon.h"

namespace holvane::daemon {

const Error kErrInvalidPublicKey = Error::Named("invalid public_key");
const Error kErrPeerNotFound = Error::Named("peer not found");

// The peer's own section alone: a mesh of many peers pays for the one
// that changed, and the others keep what their devices roamed to.
Result<void> Daemon::applyPeerRouteLocked(const wg::Key& peer) { return applyPeerText(*tunIf, *table, peer); }

std::shared_ptr<ICESessions> Daemon::iceSessionsLocked() {
  if (!iceMgr) return nullptr;
  if (iceSessions) return iceSessions;
  return managerSessions(iceMgr);
}

void Daemon::markPeerICEReady(const Context& conn, const std::string& peerKeyText) {
  auto peer = wg::ParseKey(peerKeyText);
  if (!peer) {
    log(fmt::format("ice ready invalid peer key {}", Quote(peerKeyText)));
    return;
  }
  {
    std::lock_guard lk(connMu);
    if (conn.Done() || !table || !tunIf) return;
    if (!table->SetICEReady(*peer, true)) return;
    iceRetry.erase(*peer);
    // The relay's copy of the peer's traffic is dropped before the device
    // takes the ICE endpoint: the device follows the source of whatever
    // authenticates, so a relayed datagram read after the switch would
    // roam the peer back to the relay, where the peer, once it switches
    // too, drops everything we send. A refused switch lifts the
    // suppression again, so the peer stays reachable over the relay; it
    // keeps the ready mark, and the next poll's apply and suppression
    // sync finish it.
    setDERPSuppressedLocked(*peer, true);
    if (auto applied = applyPeerRouteLocked(*peer); !applied) {
      setDERPSuppressedLocked(*peer, false);
      log(fmt::format("ice apply direct endpoint for {}: {}", ice::shortKey(peerKeyText), applied.error().Text()));
      return;
    }
  }
  log(fmt::format("peer upgraded to ICE direct: {}", ice::shortKey(peerKeyText)));
  reportConnectivityAsync(peerKeyText, true, true, "", kSourceICE);
}

void Daemon::handleICEDegrade(const Context& conn, const std::string& peerKeyText, const std::string& reason) {
  auto peer = wg::ParseKey(peerKeyText);
  if (!peer) {
    log(fmt::format("ice degrade invalid peer key {}", Quote(peerKeyText)));
    return;
  }
  failPeerICEValidation(conn, peerKeyText, *peer, reason);
}

void Daemon::failPeerICEValidation(const Context& conn, const std::string& peerKeyText, const wg::Key& peer,
                                   const std::string& reason) {
  bool hasRelayPair = false;
  {
    std::lock_guard lk(connMu);
    if (conn.Done() || !table || !tunIf) return;
    if (!table->SetDERPFallback(peer, reason)) return;
    auto route = table->Get(peer);
    hasRelayPair = route && route->HasRelayPair();
    setDERPSuppressedLocked(peer, false);
    if (auto applied = applyPeerRouteLocked(peer); !applied) {
      log(fmt::format("ice fallback apply for {}: {}", ice::shortKey(peerKeyText), applied.error().Text()));
      return;
    }
    if (auto sessions = iceSessionsLocked()) sessions->ClosePeer(peerKeyText);
    scheduleICERetryLocked(peer);
  }
  log(fmt::format("peer ICE validation failed; fallback state applied: {} reason={}", ice::shortKey(peerKeyText),
                  reason));
  FallbackReport report = relayFallbackReport(hasRelayPair, reason);
  reportConnectivityAsync(peerKeyText, false, report.reachable, report.reason, kSourceReachability);
}

Result<void> Daemon::forceDERP(const std::string& peerKeyText, const std::string& reason) {
  auto peer = wg::ParseKey(peerKeyText);
  if (!peer) return Fail(kErrInvalidPublicKey);
  std::shared_ptr<routing::Table> routes;
  Context conn = Context::Background();
  {
    std::lock_guard lk(connMu);
    if (!vpnActive || !table || !tunIf) return Fail(kErrVPNNotActive);
    routes = table;
    conn = connCtx;
  }
  if (!routes->Get(*peer)) return Fail(kErrPeerNotFound);
  failPeerICEValidation(conn, peerKeyText, *peer, reason);
  return Ok();
}

}  // namespace holvane::daemon
