/*
 * Watches the peers reached only through a relay and reports when one falls silent or comes back.
 * On each tick checkReachability copies the routes, reads the device's counters and has
 * observeReachability judge them against the history in reach, which is kept between passes and
 * used under connMu. Only changes come out; they become reports under the lock and are sent after
 * it is released. The parsing and judging functions get samples and times as arguments and take no
 * lock.
 */
#include "holvaned/reachability.h"

#include <fmt/format.h>

#include <set>

#include "base/encoding.h"
#include "base/numbers.h"
#include "holvaned/connectivity_reports.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"
#include "ice/manager.h"

namespace holvane::daemon {

bool relayOnly(const routing::PeerRoute& r) { return !r.NextHop && !r.ICEReady && !r.ICEPending && r.HasRelayPair(); }

// Reads lines of key=value. A public_key line opens a peer, and the lines after it belong to that
// peer until the next one; lines before the first peer, or without "=", are skipped. The last line
// needs no line feed.
LivenessMap parsePeerLiveness(std::string_view state) {
  LivenessMap out;
  PeerLiveness* peer = nullptr;
  while (!state.empty()) {
    size_t nl = state.find('\n');
    std::string_view line = state.substr(0, nl);
    state = nl == std::string_view::npos ? std::string_view() : state.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      // A key listed twice starts again from zero, and the later values stand.
      peer = &(out[std::string(value)] = PeerLiveness{});
    } else if (peer && key == "last_handshake_time_sec") {
      // A value that does not parse becomes 0, which reachableFromSample takes as no handshake at
      // all.
      peer->lastHandshakeSec = ParseNumber<int64_t>(value).value_or(0);
    } else if (peer && key == "rx_bytes") {
      peer->rxBytes = ParseNumber<uint64_t>(value).value_or(0);
    }
  }
  return out;
}

Result<LivenessMap> readPeerLiveness(tun::Interface& iface) {
  auto state = iface.GetIPC();
  if (!state) return Fail(state.error());
  return parsePeerLiveness(*state);
}

// Either sign is enough: a recent handshake, or more bytes received than at the last pass. The
// first pass has no earlier count, so even a large rxBytes proves nothing then. After 500 bytes,
// 501 counts as growth, but 500 or a smaller count does not.
bool reachableFromSample(const PeerLiveness& sample, const PeerReachState& state, int64_t nowUnix) {
  bool recentHandshake = sample.lastHandshakeSec > 0 && nowUnix - sample.lastHandshakeSec <= kReachStaleSec;
  bool rxGrew = state.haveLastRx && sample.rxBytes > state.lastRx;
  return recentHandshake || rxGrew;
}

// Both spans must be exceeded, not just reached. With, say, a grace of 60 and a stale limit of
// 180, a peer silent since it was first seen is flagged only after more than 180 seconds.
bool flagUnreachable(TimePoint firstSeen, TimePoint lastProgress, TimePoint now, int64_t graceSec, int64_t staleSec) {
  return now - firstSeen > std::chrono::seconds(graceSec) && now - lastProgress > std::chrono::seconds(staleSec);
}

std::vector<ReachChange> observeReachability(const std::vector<routing::PeerRoute>& routes, const LivenessMap& liveness,
                                             ReachMap& reach, TimePoint now, int64_t nowUnix) {
  std::vector<ReachChange> changes;
  std::set<std::string> seen;
  for (const auto& r : routes) {
    if (!relayOnly(r)) continue;
    std::string key = r.KeyText();
    seen.insert(key);
    auto [it, made] = reach.try_emplace(key);
    PeerReachState& s = it->second;
    // A new peer starts with both times at now, so it cannot be flagged in the pass that first
    // sees it.
    if (made) s.firstSeen = s.lastProgress = now;
    // A peer that the device does not hold has shown nothing.
    PeerLiveness sample;
    // The device lists keys in hex, while reach uses the route's own key text.
    if (auto l = liveness.find(HexEncode(r.PublicKey)); l != liveness.end()) sample = l->second;
    if (reachableFromSample(sample, s, nowUnix)) {
      s.lastProgress = now;
      // Only a peer reported as unreachable yields a recovery, so reports alternate and a steady
      // state yields none.
      if (s.reportedUnreachable) {
        s.reportedUnreachable = false;
        changes.push_back({key, true});
      }
    } else if (!s.reportedUnreachable &&
               flagUnreachable(s.firstSeen, s.lastProgress, now, kReachGraceSec, kReachStaleSec)) {
      s.reportedUnreachable = true;
      changes.push_back({key, false});
    }
    // Stored after the judgement; set earlier, the sample would be compared with itself and growth
    // would never show.
    s.lastRx = sample.rxBytes;
    s.haveLastRx = true;
  }
  // Peers that left the table or are no longer relay-only lose their history. If one returns, its
  // grace period starts anew.
  std::erase_if(reach, [&](const auto& e) { return !seen.contains(e.first); });
  return changes;
}

void Daemon::reachabilityLoop(const Context& ctx) {
  Ticker tick(*clock, kReachMonitorTick);
  while (tick.Wait(ctx)) checkReachability(ctx);
}

void Daemon::checkReachability(const Context& ctx) {
  std::vector<routing::PeerRoute> routes;
  std::shared_ptr<tun::Interface> iface;
  {
    std::lock_guard lk(connMu);
    if (ctx.Done() || !table || !tunIf) return;
    routes = table->All();
    // The shared pointer keeps the interface object alive while it is read without the lock.
    iface = tunIf;
  }
  // The device is read without connMu: it may take a while, and disconnect
  // must not wait for it.
  auto liveness = readPeerLiveness(*iface);
  if (!liveness) {
    // A disconnect in between closed the device: nothing to report.
    if (!ctx.Done()) log(fmt::format("reachability stats: {}", liveness.error().Text()));
    return;
  }

  std::vector<PendingReport> reports;
  {
    std::lock_guard lk(connMu);
    // A pass that outlived its connection leaves the next one alone.
    if (ctx.Done() || !table) return;
    // Handshake times are Unix seconds and need the wall clock; the spans since first seen and
    // last progress are measured with clock->Now().
    auto unixNow = std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count();
    for (const auto& c : observeReachability(routes, *liveness, reach, clock->Now(), unixNow)) {
      auto p = nextConnectivityReportLocked(
          c.key, false, c.reachable, c.reachable ? kReasonDERPRecovery : kReasonUnreachable, kSourceReachability);
      if (p) reports.push_back(std::move(*p));
    }
  }
  // Sent outside connMu. The log line comes first because the report is moved into the call.
  for (auto& p : reports) {
    std::string peer = ice::shortKey(p.report.PeerPublicKey);
    log(p.report.WGReachable ? "peer reachable again via DERP baseline: " + peer
                             : "peer unreachable on all transports; reporting wg_reachable=false: " + peer);
    reportConnectivityWith(std::move(p));
  }
}

}  // namespace holvane::daemon
