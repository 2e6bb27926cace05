/*
 * Samples the path word of each peer in the route table on a ticker and turns changes of that word
 * into counts, dwell times and a flap mark, kept per peer in pathState. pathFlapLoop takes connMu
 * for each tick and runs observePathTransitionsLocked; the snapshot, total and flap queries read
 * the map under the same lock, which their callers hold. A path that changes and reverts between
 * two ticks goes unnoticed.
 */
#include "holvaned/path_telemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "holvaned/constants.h"
#include "holvaned/daemon.h"
#include "holvaned/path_views.h"
#include "ice/manager.h"

namespace holvane::daemon {

namespace {

// Flapping from the threshold on; once flapping, until at most the clear
// threshold of changes remains.
bool flapping(const PeerPathState& s) {
  // Two thresholds keep the mark from flickering: in the tests the fourth change sets it, and it
  // stays at three or two, until one is left.
  return s.window.size() >= kFlapThreshold || (s.flapping && s.window.size() > kFlapClearThreshold);
}

}  // namespace

std::vector<TimePoint> pruneWindow(const std::vector<TimePoint>& window, TimePoint cutoff) {
  // Relies on the times being oldest first: everything from the first one past the cutoff is kept.
  auto first = std::find_if(window.begin(), window.end(), [&](TimePoint t) { return t > cutoff; });
  return {first, window.end()};
}

void Daemon::observePathTransitionsLocked(TimePoint now) {
  if (!table) return;
  if (!pathState) pathState = std::make_shared<PathStateMap>();
  std::set<wg::Key> seen;
  for (const auto& r : table->All()) {
    seen.insert(r.PublicKey);
    std::string word = routePath(&r);
    auto [it, made] = pathState->try_emplace(r.PublicKey);
    PeerPathState& s = it->second;
    if (made) {
      s.lastPath = word;
      s.lastChange = now;
      continue;  // the first observation is not a change
    }
    // Pruned even when the word is unchanged, so that a quiet peer loses its mark.
    s.window = pruneWindow(s.window, now - kFlapWindow);
    if (word != s.lastPath) {
      log(fmt::format("peer path flap: {} {}\u2192{} count={}", ice::shortKey(r.KeyText()), s.lastPath, word,
                      s.transitions + 1));
      s.lastPath = word;
      s.lastChange = now;
      ++s.transitions;
      s.window.push_back(now);
    }
    s.flapping = flapping(s);
  }
  // A peer that returns later starts again at zero, so the total can fall.
  std::erase_if(*pathState, [&](const auto& entry) { return !seen.contains(entry.first); });
}

PathTelemetry Daemon::pathTelemetrySnapshotLocked(TimePoint now) {
  PathTelemetry out;
  if (!pathState) return out;
  for (const auto& [key, s] : *pathState) {
    auto dwell = std::chrono::duration_cast<std::chrono::seconds>(now - s.lastChange).count();
    out.peers[Base64Encode(key)] = PathTelem{s.transitions, std::max<int64_t>(dwell, 0), s.flapping};
    out.total += s.transitions;
  }
  return out;
}

uint64_t Daemon::pathFlapsTotalLocked() const {
  uint64_t total = 0;
  if (pathState) {
    for (const auto& [key, s] : *pathState) total += s.transitions;
  }
  return total;
}

bool Daemon::peerFlappingLocked(const wg::Key& peer) {
  if (!pathState) return false;
  auto it = pathState->find(peer);
  return it != pathState->end() && it->second.flapping;
}

void Daemon::pathFlapLoop(const Context& ctx) {
  Ticker ticker(*clock, kFlapObserveTick);
  while (ticker.Wait(ctx)) {
    std::lock_guard lk(connMu);
    observePathTransitionsLocked(clock->Now());
  }
}

}  // namespace holvane::daemon
