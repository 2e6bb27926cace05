// New ICE attempts for peers on the relay: after a fallback with an
// exponential back-off (10 s, doubling to 600 s; at least 120 s apart for a
// flapping peer), and for peers that the control plane routes through a
// next hop, so that they too can reach a direct path.
#include "holvaned/ice_retry.h"

#include <fmt/format.h>

#include <algorithm>

#include "holvaned/constants.h"
#include "holvaned/daemon.h"

namespace holvane::daemon {

void ICERetryState::backoffAfterAttempt(TimePoint now, Duration base, Duration cap) {
  if (interval <= Duration::zero()) interval = base;
  interval = std::min<Duration>(interval * 2, cap);
  nextAttempt = now + interval;
}

Duration Daemon::dampInterval(const wg::Key& peer, Duration interval) {
  if (peerFlappingLocked(peer) && interval < pacing.flapDamp) return pacing.flapDamp;
  return interval;
}

void Daemon::applyFlapDampLocked(const wg::Key& peer, ICERetryState& state, TimePoint now) {
  if (peerFlappingLocked(peer) && now + pacing.flapDamp > state.nextAttempt) {
    state.nextAttempt = now + pacing.flapDamp;
  }
}

void Daemon::scheduleICERetryLocked(const wg::Key& peer) {
  TimePoint now = clock->Now();
  if (auto it = iceRetry.find(peer); it != iceRetry.end()) {
    it->second.backoffAfterAttempt(now, pacing.iceRetryBase, pacing.iceRetryCap);
    applyFlapDampLocked(peer, it->second, now);
    return;
  }
  iceRetry[peer] = ICERetryState{pacing.iceRetryBase, now + dampInterval(peer, pacing.iceRetryBase)};
}

std::vector<std::string> Daemon::collectICERetryLocked(TimePoint now) {
  std::vector<std::string> due;
  if (!table) return due;
  for (const auto& r : table->All()) {
    if (r.LastError.empty() && !r.NextHop) continue;
    auto it = iceRetry.find(r.PublicKey);
    if (it == iceRetry.end()) {
      // Only a next-hop peer starts a schedule here; a fallback makes its own.
      if (!r.NextHop) continue;
      it = iceRetry
               .emplace(r.PublicKey,
                        ICERetryState{pacing.iceRetryBase, now + dampInterval(r.PublicKey, Duration::zero())})
               .first;
    }
    if (now < it->second.nextAttempt) continue;
    it->second.backoffAfterAttempt(now, pacing.iceRetryBase, pacing.iceRetryCap);
    applyFlapDampLocked(r.PublicKey, it->second, now);
    due.push_back(r.KeyText());
  }
  return due;
}

void Daemon::resetICEBackoffLocked() {
  TimePoint now = clock->Now();
  for (auto& [peer, state] : iceRetry) state = ICERetryState{pacing.iceRetryBase, now};
}

void Daemon::retryDegradedICE(const Context& ctx) {
  std::shared_ptr<ICESessions> sessions;
  std::vector<std::string> due;
  {
    std::lock_guard lk(connMu);
    // A pass that waited for the lock past its connection's end must not
    // touch the next connection's parts.
    if (ctx.Done() || disableICE || !table) return;
    sessions = iceSessionsLocked();
    if (!sessions) return;
    due = collectICERetryLocked(clock->Now());
  }
  for (const auto& key : due) {
    log(fmt::format("ice retry attempt for degraded peer {}", ice::shortKey(key)));
    // The peer retries on a like schedule: an attempt it has just begun
    // with this device is left to finish rather than torn down.
    if (!sessions->RestartPeer(ctx, key)) {
      log(fmt::format("ice retry for {} leaves the attempt under way", ice::shortKey(key)));
    }
  }
}

void Daemon::iceRetryLoop(const Context& ctx) {
  Ticker ticker(*clock, pacing.iceRetryTick);
  while (ticker.Wait(ctx)) retryDegradedICE(ctx);
}

}  // namespace holvane::daemon
