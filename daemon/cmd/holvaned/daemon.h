// The daemon record: all daemon state, one per process.
//
// Start-up fills the first fields and never writes them again (derpKey
// excepted, which connect may reload under connMu); any task may read them
// without the lock. connMu guards every field after it. It is not
// re-entrant: nothing takes it while already holding it. Lock order:
// connMu first, then the own lock of whatever the daemon owns (route
// table, ICE manager, relay manager, tunnel interface, voice engine), none
// of which calls back into the daemon while holding its lock.
//
// The daemon core reads time only through `clock` and logs only through
// `log`, so that its tests run it on a fake clock and read its lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "derp/manager.h"
#include "derp/nodekey.h"
#include "holvaned/path_telemetry.h"
#include "ipc/status_records.h"
#include "logging/process_log.h"
#include "routing/table.h"
#include "wg/keypair.h"

namespace holvane::daemon {

struct Daemon {
  Clock* clock = &RealClock();
  logging::LogFunc log = logging::ProcessLog();

  std::string controlURL;
  std::shared_ptr<const wg::KeyPair> keyPair;
  std::string stateDir;
  uint16_t wgListenPort = 0;
  std::string wgEndpointHint;
  derp::NodePrivate derpKey{};
  bool disableICE = false;

  // The VPN is up. Written only under connMu; read without it by the status
  // command and unenrolment.
  std::atomic<bool> vpnActive{false};
  std::mutex connMu;

  // The connection's parts, made by connect and dropped by disconnect.
  // Tasks that must outlive connMu hold their own reference.
  std::shared_ptr<routing::Table> table;
  std::shared_ptr<derp::Manager> derpMgr;
  // Path telemetry per peer: a new map at every connect, none after
  // disconnect.
  std::shared_ptr<PathStateMap> pathState;

  // ---- Status views (transport_stats.cc, path_telemetry.cc), connMu held. ----

  // MTU and the relay manager's counters when it exists (else 0).
  ipc::TransportStats transportStatsLocked();
  // Looks at every route's path word: counts its changes, logs each, marks
  // peers that flap, and forgets peers that left the table.
  void observePathTransitionsLocked(TimePoint now);
  // Every observed peer's telemetry by key text, and the sum of changes.
  PathTelemetry pathTelemetrySnapshotLocked(TimePoint now);
  bool peerFlappingLocked(const wg::Key& peer);

  // Observes the paths every 2 s until `ctx` ends (taking connMu each time).
  void pathFlapLoop(const Context& ctx);
};

}  // namespace holvane::daemon
