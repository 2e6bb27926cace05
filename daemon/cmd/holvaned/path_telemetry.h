// Path telemetry: every peer's path word watched over time, to count its
// changes, mark peers whose path flaps and tell how long each path has
// held. The state lives in the daemon record (pathState); the operations
// are the record's (daemon.h, path_telemetry.cc).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "wg/keypair.h"

namespace holvane::daemon {

// One peer's path as observed.
struct PeerPathState {
  std::string lastPath;           // the word at the last observation
  TimePoint lastChange;           // when lastPath last changed (the first observation until then)
  uint64_t transitions = 0;       // changes since the entry was made
  std::vector<TimePoint> window;  // times of the changes within the flap window, oldest first
  bool flapping = false;
};

using PathStateMap = std::map<wg::Key, PeerPathState>;

// One peer in a telemetry snapshot.
struct PathTelem {
  uint64_t transitions = 0;
  int64_t dwellSecs = 0;  // whole seconds on the current path, never negative
  bool flapping = false;

  bool operator==(const PathTelem&) const = default;
};

struct PathTelemetry {
  std::map<std::string, PathTelem> peers;  // by peer key text
  uint64_t total = 0;                      // sum of every peer's transitions
};

// The times of `window` after `cutoff` (one equal to it is dropped).
std::vector<TimePoint> pruneWindow(const std::vector<TimePoint>& window, TimePoint cutoff);

}  // namespace holvane::daemon
