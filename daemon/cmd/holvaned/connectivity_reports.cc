/*
 * Turns what the daemon knows about its peers into numbered reports and queues them for the
 * control plane. A report is built under connMu, where it takes its number and copies of the
 * connection's client, context and queue; sending then works from those copies alone. Single
 * events come in through reportConnectivityAsync, which takes the lock itself, while the two route
 * sweeps expect it held. A reset starts a new epoch and restarts the numbers together.
 */
#include "holvaned/connectivity_reports.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "base/encoding.h"
#include "holvaned/budget.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"
#include "ice/manager.h"

namespace holvane::daemon {

std::string newConnectivityEpoch(Clock& clock) {
  std::array<uint8_t, 16> raw;
  // RAND_bytes returns 1 only on success; after any other result the buffer is ignored and the
  // clock names the series.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1) return Base64RawURLEncode(raw);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch());
  return std::to_string(ns.count());
}

std::string reportTransport(bool direct, bool reachable, std::string_view reason) {
  if (direct) return std::string(kTransportICE);
  // The prefix alone decides: a reachable "derp-recovery" gives "derp", while the same reason with
  // reachable false gives an empty transport.
  if (reachable && reason.starts_with("derp")) return std::string(kTransportDERP);
  return "";
}

FallbackReport relayFallbackReport(bool hasRelayPair, std::string_view reason) {
  if (!hasRelayPair) return {false, std::string(reason)};
  if (reason.empty()) return {true, std::string(kReasonDERPFallback)};
  // A reason "x" becomes "derp-fallback:x", which still starts with "derp", so reportTransport
  // names the relay for it.
  return {true, fmt::format("{}:{}", kReasonDERPFallback, reason)};
}

// Needs connMu held. The number is spent when the report is made, so one that is later dropped
// leaves a gap: if 4 is lost, the next is still 5.
std::optional<PendingReport> Daemon::nextConnectivityReportLocked(const std::string& peer, bool direct, bool reachable,
                                                                  std::string_view reason, std::string_view source) {
  // Checked before the counter moves, so a call that yields no report uses up no number.
  if (!cli || activeRoom.empty() || !connReports) return std::nullopt;
  if (connectivityEpoch.empty()) connectivityEpoch = newConnectivityEpoch(*clock);
  // A pair not seen since the last reset starts from zero, so its first report carries 1.
  uint64_t seq = ++connectivitySeq[activeRoom + "\n" + peer];

  control::ConnectivityReport r;
  r.NetworkID = activeRoom;
  r.PeerPublicKey = peer;
  r.Direct = r.ICEDirect = direct;
  r.WGReachable = reachable;
  r.Transport = reportTransport(direct, reachable, reason);
  r.Reason = std::string(reason);
  r.Source = std::string(source);
  r.ReporterEpoch = connectivityEpoch;
  r.Seq = seq;
  r.ObservedAt = std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count();
  // Without a parsable key or a path record for the peer, both path fields keep their defaults.
  if (auto key = wg::ParseKey(peer); key && pathState) {
    if (auto it = pathState->find(*key); it != pathState->end()) {
      r.PathTransitions = it->second.transitions;
      r.Flapping = it->second.flapping;
    }
  }
  return PendingReport{cli, connCtx, std::move(r), connReports};
}

namespace {

void logReportFailure(const logging::LogFunc& log, const control::ConnectivityReport& report, const Error& why) {
  log(fmt::format("report connectivity {} seq={} ice_direct={} wg_reachable={}: {}",
                  ice::shortKey(report.PeerPublicKey), report.Seq, report.ICEDirect, report.WGReachable, why.Text()));
}

}  // namespace

void Daemon::reportConnectivityWith(PendingReport p) {
  if (!p.client || !p.sender || p.ctx.Done()) return;
  // A few senders take the reports in turn (budget.h); what does not fit in
  // their queue is dropped, as one the control plane did not take: the
  // next poll sends a fresh one.
  std::shared_ptr<WorkQueue> sender = p.sender;
  // The task owns all it uses, the log function included, and holds no pointer to the daemon.
  // Submitting takes no connMu here, so the sweeps can call this with the lock held.
  bool queued = sender->Submit([client = std::move(p.client), ctx = p.ctx, report = std::move(p.report), log = log] {
    // The connection may have ended while the report waited in the queue.
    if (ctx.Done()) return;
    // The limit runs from the start of the send, not from queueing, and the parent context can
    // still end it sooner.
    auto [c, cancel] = WithTimeout(ctx, kReportTimeout);
    CancelOnExit done(cancel);
    auto sent = client->ReportConnectivity(c, report);
    // A report that disconnect cut short did not fail: its connection ended.
    if (!sent && !ctx.Done()) logReportFailure(log, report, sent.error());
  });
  // A refused report logs nothing itself; the count is logged after a later one is accepted, which
  // avoids a line per drop while the queue is full.
  if (!queued) return;
  if (uint64_t dropped = sender->TakeRefused(); dropped > 0) {
    log(fmt::format("connectivity reports: {} dropped unsent (at most {} wait for {} senders)", dropped,
                    kReportQueueCapacity, kReportSenders));
  }
}

void Daemon::reportConnectivityAsync(const std::string& peer, bool direct, bool reachable, std::string_view reason,
                                     std::string_view source) {
  std::optional<PendingReport> p;
  {
    std::lock_guard lk(connMu);
    p = nextConnectivityReportLocked(peer, direct, reachable, reason, source);
  }
  if (p) reportConnectivityWith(std::move(*p));
}

// Needs connMu held. Clearing the numbers without a new epoch would repeat pairs of epoch and
// number already used.
void Daemon::resetConnectivitySeqLocked() {
  connectivityEpoch = newConnectivityEpoch(*clock);
  connectivitySeq.clear();
}

void Daemon::reportDERPReachabilityLocked(const std::vector<routing::PeerRoute>& routes, std::string_view reason) {
  for (const auto& r : routes) {
    // A pending direct path still leaves the relay carrying the peer.
    if (r.NextHop || r.ICEReady || !r.HasRelayPair()) continue;
    // A peer reported unreachable stays so until the watch sees it recover.
    if (auto it = reach.find(r.KeyText()); it != reach.end() && it->second.reportedUnreachable) continue;
    auto p = nextConnectivityReportLocked(r.KeyText(), false, true, reason, kSourceDERPBaseline);
    // A missing report depends on the connection, not on this peer, so the remaining routes would
    // give none either.
    if (!p) return;
    reportConnectivityWith(std::move(*p));
  }
}

void Daemon::reportICEDirectReachabilityLocked(const std::vector<routing::PeerRoute>& routes) {
  for (const auto& r : routes) {
    // The baseline sweep skips ready direct paths and this one takes them, so a route is reported
    // by at most one of the two; one with a NextHop by neither.
    if (r.NextHop || !r.ICEReady) continue;
    auto p = nextConnectivityReportLocked(r.KeyText(), true, true, "", kSourceICE);
    if (!p) return;
    reportConnectivityWith(std::move(*p));
  }
}

}  // namespace holvane::daemon
