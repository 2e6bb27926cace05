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
//
// The record's operations are grouped by concern, one file each:
// dispatcher.cc (the command words), credentials.cc (tokens, the control
// client and its renewal), profile.cc (the local profile, enrolment and
// unenrolment), transport_stats.cc and path_telemetry.cc (status views).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "control/interfaces.h"
#include "derp/manager.h"
#include "derp/nodekey.h"
#include "holvaned/path_telemetry.h"
#include "ipc/command.h"
#include "ipc/status_records.h"
#include "logging/process_log.h"
#include "media/vad.h"
#include "routing/table.h"
#include "wg/keypair.h"

namespace holvane::daemon {

// Makes the control client of a connection or a session refresh from the
// control URL, an access token (may be empty) and this device's peer key.
using ClientFactory = std::function<std::shared_ptr<control::ControlClient>(
    const std::string& controlURL, const std::string& accessToken, const std::string& peerKey)>;

// The control client of a new connection, signed in with the credential the
// daemon found (credentials.cc).
struct ControlSession {
  std::shared_ptr<control::ControlClient> client;
  // The device token that was traded for the client's access token, and
  // that token's expiry in Unix seconds; empty and 0 when the stored access
  // token was used, which is never renewed.
  std::string deviceToken;
  int64_t expiresAt = 0;
};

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

  // Serialises enrolments, so that two of them never both call the control
  // plane or write profile.json at once. Never held with connMu.
  std::mutex enrollMu;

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
  // The tunnel addresses that registration gave this connection, as given
  // (empty when none), and the entered network (empty: none).
  std::string assignedIP4;
  std::string assignedIP6;
  std::string activeRoom;

  // The voice choices (command "voice_input_mode"); empty and 0 stand for
  // the engine's defaults. They survive disconnect.
  media::InputMode voiceInputMode;
  double voiceVADThreshold = 0;  // dBFS
  Duration voiceVADHangover{0};

  // Replaces the control client's constructor (tests). Set before the
  // daemon serves, if at all, and read without the lock.
  ClientFactory newClient;

  // The device's peer key: standard base64 of the WireGuard public key.
  std::string peerKey() const { return keyPair->PublicKeyBase64(); }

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

  // ---- Command dispatcher (dispatcher.cc). ----

  // Runs one command word with its parameters. `ctx` is the RPC's: it ends
  // when the caller goes away, and the steps that call the network add
  // their own limits to it.
  ipc::IPCResponse HandleIPC(const Context& ctx, const ipc::IPCRequest& req);

  // ---- Credentials and session (credentials.cc). ----

  // `newClient`, or the control client's own constructor when it is unset.
  ClientFactory clientFactory() const;
  // The control client of a connection: signed in with an access token
  // traded for the device token when there is one ("exchange device token:
  // ..."), else with the stored access token ("load auth token: ...").
  Result<ControlSession> openControlSession(const Context& ctx);
  // Renews the client's access token with the device token before each
  // expiry, until `ctx` ends; a failed exchange is retried after 30 s.
  void tokenRefreshLoop(const Context& ctx, std::shared_ptr<control::ControlClient> client, std::string deviceToken,
                        int64_t expiresAt);
  // Trades the device token for an access token on request, with a client
  // of its own; the daemon keeps nothing of the answer.
  Result<control::DeviceTokenResponse> refreshLocalSession(const Context& ctx);

  // ---- Local profile, enrolment and unenrolment (profile.cc). ----

  // This device: its peer key, whether a device token exists, and the ids
  // that profile.json holds. Never fails.
  ipc::LocalProfile localProfile();
  // Enrols this device for `userID` unless it is enrolled already, and
  // stores its profile.
  Result<ipc::LocalProfile> enrollLocalDevice(const Context& ctx, const std::string& accessToken,
                                              const std::string& userID, const std::string& deviceName);
  // Forgets the device: removes device.token, profile.json and token.
  Result<void> unenrollLocalDevice();
};

}  // namespace holvane::daemon
