// The daemon record: all daemon state, one per process.
//
// Start-up fills the first fields and never writes them again (derpKey
// excepted, which connect may reload under connectMu and alone reads);
// any task may read them without the lock. connMu guards every field after
// it. It is not
// re-entrant: nothing takes it while already holding it. Lock order:
// connMu first, then the own lock of whatever the daemon owns (route
// table, ICE manager, relay manager, tunnel interface, voice engine), none
// of which calls back into the daemon while holding its lock. No one waits
// for the control plane with connMu held: connect releases it for its
// network steps, entering, leaving and the mesh poll for their fetch
// (fetchConfigUnlocked), and each applies what comes back only if its
// connection is still the current one (connect: was not ended meanwhile).
//
// The daemon core reads time only through `clock` and logs only through
// `log`, so that its tests run it on a fake clock and read its lines.
//
// The record's operations are grouped by concern, one file each:
// dispatcher.cc (the command words), credentials.cc (tokens, the control
// client and its renewal), profile.cc (the local profile, enrolment and
// unenrolment), transport_stats.cc and path_telemetry.cc (status views),
// connection.cc (connect and disconnect), networks.cc (entering and
// leaving a network, the mesh poll), fake_ip_hint.cc, voice.cc (the voice
// engine), connectivity_reports.cc and reachability.cc (the reports to the
// control plane and the reachability watch), and ice_readiness.cc,
// ice_retry.cc and derp_suppression.cc (direct paths, relay fallback and
// retry).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/work_queue.h"
#include "control/interfaces.h"
#include "derp/manager.h"
#include "derp/nodekey.h"
#include "holvaned/apply_config.h"
#include "holvaned/connectivity_reports.h"
#include "holvaned/constants.h"
#include "holvaned/ice_retry.h"
#include "holvaned/ice_sessions.h"
#include "holvaned/path_telemetry.h"
#include "holvaned/reachability.h"
#include "ice/manager.h"
#include "ipc/command.h"
#include "ipc/status_records.h"
#include "logging/process_log.h"
#include "media/engine.h"
#include "media/vad.h"
#include "routing/address_rules.h"
#include "routing/table.h"
#include "tun/host_routes.h"
#include "tun/interface.h"
#include "wg/keypair.h"

namespace holvane::daemon {

// Makes the control client of a connection or a session refresh from the
// control URL, an access token (may be empty) and this device's peer key.
using ClientFactory = std::function<std::shared_ptr<control::ControlClient>(
    const std::string& controlURL, const std::string& accessToken, const std::string& peerKey)>;

// Starts a voice engine from its configuration.
using VoiceStarter = std::function<Result<std::shared_ptr<media::Engine>>(media::Config)>;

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
  // Relays on addresses of this host or its link may be used (option
  // allow-local-relays; local labs and tests).
  bool allowLocalRelays = false;
  // The mesh poll's and the ICE retry's periods (constants.h): the
  // daemon's own, unless a lab sped them up.
  Pacing pacing;

  // Serialises enrolments, so that two of them never both call the control
  // plane or write profile.json at once. Never held with connMu.
  std::mutex enrollMu;
  // Serialises connects: a second one waits for the first one's outcome.
  // Taken before connMu; disconnect takes it, with connMu released, to wait
  // for a connect that it ended.
  std::mutex connectMu;

  // The VPN is up. Written only under connMu (set last by connect, cleared
  // by disconnect); read without it by the status command and unenrolment.
  std::atomic<bool> vpnActive{false};
  std::mutex connMu;

  // Ends the connect under way, if any: disconnect calls it and clears it,
  // which tells the connect not to store what it made.
  std::optional<CancelFunc> connectCxl;

  // ---- The connection: made by connect, dropped by disconnect. ----
  // Tasks that must outlive connMu hold their own reference.
  //
  // The connection's context (no deadline, not from any request): its loops,
  // its signalling task and its report tasks run under it. Left cancelled
  // by disconnect.
  Context connCtx = Context::Background();
  CancelFunc connCxl;
  // Cancels the signalling task of the entered network; none when ICE is
  // disabled or no network is entered.
  std::optional<CancelFunc> sigCxl;
  std::shared_ptr<tun::Interface> tunIf;
  std::shared_ptr<routing::Table> table;
  std::shared_ptr<control::ControlClient> cli;
  std::shared_ptr<derp::Manager> derpMgr;
  std::shared_ptr<ice::Manager> iceMgr;
  // Path telemetry per peer: a new map at every connect, none after
  // disconnect.
  std::shared_ptr<PathStateMap> pathState;
  // The connectivity reports' series name and the sequence per network and
  // peer ("<network>\n<peer key>"): new at connect, entering and leaving.
  std::string connectivityEpoch;
  std::map<std::string, uint64_t> connectivitySeq;
  // The tunnel addresses that registration gave this connection, as given
  // (empty when none), and the entered network (empty: none).
  std::string assignedIP4;
  std::string assignedIP6;
  std::string activeRoom;
  // Counts the changes of the entered network (entering, leaving): a mesh
  // poll whose fetch saw one applies nothing.
  uint64_t networkChanges = 0;
  // What was last said about the peers past the limits (budget.h): the
  // line on the devices a configuration listed beyond kMaxNetworkPeers
  // (empty when none), and the number that stay on the relay past the
  // direct-path budget. New at connect.
  std::string peersPastNetworkLimit;
  size_t peersPastDirectBudget = 0;
  // And the relays past the bound on relay clients.
  RelaysPast relaysPast;
  // The running voice engine, or none.
  std::shared_ptr<media::Engine> voice;
  // The connection's tasks (loops, signalling, reports); disconnect waits
  // for them after releasing connMu, since they take it. Shared with the
  // reports being sent, which start their tasks after releasing connMu.
  std::shared_ptr<TaskGroup> connTasks;
  // Sends the connection's connectivity reports on a few of its tasks.
  std::shared_ptr<WorkQueue> connReports;

  // The reachability watch's records of relay-only peers. They outlast a
  // connection: a peer reported unreachable stays so across a reconnect.
  ReachMap reach;

  // The ICE retry schedule per peer. It outlasts a connection: a peer still
  // in fallback after a reconnect keeps its back-off. An entry goes only
  // when the peer's direct path becomes ready.
  std::map<wg::Key, ICERetryState> iceRetry;

  // The voice choices (commands "voice_input_mode", "voice_set_devices");
  // empty and 0 stand for the defaults (the system's devices,
  // "voice_activity", -45 dBFS, 300 ms). They outlive the engine and the
  // VPN.
  std::string voiceCaptureID;
  std::string voicePlaybackID;
  media::InputMode voiceInputMode;
  double voiceVADThreshold = 0;  // dBFS
  Duration voiceVADHangover{0};

  // Replace the control client's constructor and the tunnel factory
  // (tests). Set before the daemon serves, if at all, and read without the
  // lock.
  ClientFactory newClient;
  tun::Factory newTun;
  VoiceStarter newVoice;
  // Gives the host's routes in place of the system's table (tests).
  tun::HostRouteReader newHostRoutes;
  // Stands in for the ICE manager where ICE readiness and retry close and
  // start sessions (tests); used only while an ICE manager exists.
  std::shared_ptr<ICESessions> iceSessions;

  Daemon() = default;
  // Disconnects (tests make and drop daemons; the process never ends this
  // way).
  ~Daemon();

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
  // The sum alone, for status: no record per peer.
  uint64_t pathFlapsTotalLocked() const;
  bool peerFlappingLocked(const wg::Key& peer);

  // Observes the paths every 2 s until `ctx` ends (taking connMu each time).
  void pathFlapLoop(const Context& ctx);

  // ---- Connection lifecycle (connection.cc, networks.cc). ----

  // Registers the device and brings the VPN up on the user config. A
  // failure, or a disconnect before the end, leaves the daemon down with
  // nothing made.
  Result<void> connect(const Context& ctx);
  // connect after its guard: `lk` holds connMu on entry, released while the
  // control plane is waited for (held or not on return).
  Result<void> connectSteps(const Context& ctx, std::unique_lock<std::mutex>& lk);
  // Takes the VPN down: stops voice, ends the connection's tasks, closes
  // the tunnel and both managers. Never fails; when down, ends a connect
  // under way and waits for it to undo what it made, else does nothing.
  void disconnect();
  // What a connection taken down leaves running: its tasks and the ICE
  // manager's, which take connMu. Destroyed once connMu is released, it
  // waits for them.
  struct EndedConnection {
    std::shared_ptr<TaskGroup> tasks;
    std::shared_ptr<ice::Manager> ice;
    logging::LogFunc log;
    EndedConnection() = default;
    EndedConnection(EndedConnection&&) = default;
    EndedConnection& operator=(EndedConnection&&) = default;
    ~EndedConnection();
  };
  // The steps of disconnect under connMu (also a connect whose loops could
  // not start): the connection's parts closed and its fields cleared.
  EndedConnection takeDownLocked();
  // Switches the peer set to the network `networkID` and starts signalling
  // and ICE for it. Like leaveRoom, fails with "VPN is not active" when the
  // connection ends during the fetch.
  Result<void> enterRoom(const Context& ctx, const std::string& networkID);
  // Returns to the user config, stopping voice and signalling.
  Result<void> leaveRoom(const Context& ctx);
  // Fetches and applies the entered network's configuration every 30 s
  // until `ctx` ends.
  void meshLoop(const Context& ctx);
  // `newTun`, or the tunnel factory that stacks the relay and ICE binds
  // over UDP with the managers in the record.
  tun::Factory tunFactory();
  // The host's routes as they are now (`newHostRoutes`, or the system's),
  // with the tunnel's link named, for the address rules: read by connect
  // for our own addresses and by every configuration applied for the
  // peers'. "read host routes: <cause>".
  Result<routing::HostRoutes> hostRoutesNow() const;
  // This device for the address rules (selfAddresses) at `ip4` and `ip6`,
  // with the host's routes as they are now.
  Result<routing::SelfAddresses> selfAddressesNow(const std::string& ip4, const std::string& ip6) const;

  // connMu held below.
  // The signalling task of `networkID`, replacing the previous one; none
  // when ICE is disabled.
  void startSignalLocked(const std::string& networkID);
  // An ICE attempt for every route without a direct path, a pending one or
  // an error; none when ICE is disabled.
  void startICEForRoutes(const Context& ctx, const std::vector<routing::PeerRoute>& routes);
  // applyConfig on `iface` and `routes` for `self`, then the ICE manager (when given)
  // gets the new peer set and closes the sessions of peers that left, also
  // when applying failed (the table is replaced either way). Returns
  // applyConfig's result.
  Result<void> applyPeerConfig(tun::Interface& iface, routing::Table& routes, ice::Manager* ice,
                               const routing::SelfAddresses& self, const control::PeerConfig& config);
  // The same on the connection's own tunnel and table, for this device
  // at its assigned addresses.
  Result<void> applyConfigLocked(const control::PeerConfig& config);
  // The configuration of `networkID` fetched on `ctx` with connMu released:
  // `lk` holds it on entry and again on return. The end of the connection
  // ends the fetch at once. None when the connection ended meanwhile.
  std::optional<Result<control::PeerConfig>> fetchConfigUnlocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                                                                 const std::string& networkID);
  // One mesh poll, connMu released during its fetch (`lk` holds it).
  void meshTickLocked(const Context& ctx, std::unique_lock<std::mutex>& lk);
  // A task of the connection, under connMu; fails when no thread can be
  // made for it (nothing runs then).
  Result<void> goLocked(std::function<void()> fn);

  // ---- ICE readiness and relay fallback (ice_readiness.cc). ----

  // The ICE manager's callbacks: a validated direct path (the peer's
  // endpoint becomes its ICE path, then its relay traffic is dropped), a
  // lost one (failPeerICEValidation). `conn` is the context of the
  // connection whose manager called: once it has ended (looked at under
  // connMu, which disconnect holds while ending it), the call changes
  // nothing, so that a late callback never acts on the next connection.
  // Never called with connMu held; they take it, and log and report after
  // releasing it.
  void markPeerICEReady(const Context& conn, const std::string& peerKey);
  void handleICEDegrade(const Context& conn, const std::string& peerKey, const std::string& reason);
  // Back to the relay for `reason`: fallback state, relay traffic admitted,
  // the ICE session closed, a retry scheduled, a report. Nothing when the
  // route is already in exactly that state, or when `conn` has ended.
  void failPeerICEValidation(const Context& conn, const std::string& peerKeyText, const wg::Key& peer,
                             const std::string& reason);
  // The fallback on request (command "force_derp"): "invalid public_key",
  // "VPN is not active" or "peer not found", else success, also when the
  // peer was already in that fallback.
  Result<void> forceDERP(const std::string& peerKeyText, const std::string& reason);
  // The peer's section of the table's configuration text applied to the
  // tunnel: its new path, the other peers untouched. connMu held.
  Result<void> applyPeerRouteLocked(const wg::Key& peer);
  // The ICE manager as path management uses it (`iceSessions` in its
  // place when set); none without a manager. connMu held.
  std::shared_ptr<ICESessions> iceSessionsLocked();

  // ---- ICE retry (ice_retry.cc). ----

  // Retries degraded and next-hop peers' ICE every 5 s until `ctx` ends.
  void iceRetryLoop(const Context& ctx);
  // One pass: the due peers collected under connMu, their sessions closed
  // and started again after releasing it.
  void retryDegradedICE(const Context& ctx);
  // connMu held below.
  // The peers due at `now` (key texts, in table order), each with its next
  // attempt scheduled; a next-hop peer without an entry gets one, due now.
  std::vector<std::string> collectICERetryLocked(TimePoint now);
  // After a fallback: the first attempt 10 s away (120 s for a flapping
  // peer), or, for a peer with an entry, the next step of its back-off.
  void scheduleICERetryLocked(const wg::Key& peer);
  // A flapping peer's next attempt no sooner than 120 s from `now`.
  void applyFlapDampLocked(const wg::Key& peer, ICERetryState& state, TimePoint now);
  // `interval`, or 120 s when the peer flaps and it is shorter.
  Duration dampInterval(const wg::Key& peer, Duration interval);
  // Every entry: interval 10 s, due now (a mesh poll brought a new peer).
  void resetICEBackoffLocked();

  // ---- Relay suppression (derp_suppression.cc), connMu held. ----

  // Drops (on) or admits the relay traffic of the peer's node key.
  void setDERPSuppressedLocked(const wg::Key& peer, bool on);
  // Every route with a node key: dropped while a direct path is ready or
  // pending, else admitted. `routes` are all of the table's: the relay
  // manager forgets the relays and node keys that none of them names.
  void syncDERPSuppressionLocked(const std::vector<routing::PeerRoute>& routes);

  // ---- Voice (voice.cc). ----

  // Starts the engine in the entered network on the tunnel IPv4 address,
  // unless one runs; logs "voice: joined <network> (codec=<codec>)".
  Result<void> voiceJoin();
  // Stores the devices; a running engine is restarted on them with the
  // same choices and peers (voice is off when that fails).
  Result<void> voiceSetDevices(const std::string& captureID, const std::string& playbackID);
  // Stops the engine, if any, outside connMu.
  void voiceLeave();
  // Runs `action` on the running engine outside connMu; "not in a voice
  // call" without one.
  Result<void> voiceSet(const std::function<void(media::Engine&)>& action);
  // The engine's status as a record; all empty without an engine.
  ipc::VoiceStatus voiceStatus();
  // The running engine, read under connMu.
  std::shared_ptr<media::Engine> voiceEngine();
  // `newVoice`, or the engine's own start.
  VoiceStarter voiceStarter() const;
  // connMu held below.
  // An engine on `vpn4` with the stored choices, in the entered network.
  Result<std::shared_ptr<media::Engine>> startVoiceLocked(const IpAddr& vpn4);
  // Hands the running engine the table's IPv4 peers, also when there are
  // none.
  void syncVoicePeersLocked();

  // ---- Connectivity reports (connectivity_reports.cc). ----

  // The next report about `peer` (key text) in the entered network, with
  // its sequence number taken; nothing without a control client, a network
  // or a connection. connMu held.
  std::optional<PendingReport> nextConnectivityReportLocked(const std::string& peer, bool direct, bool reachable,
                                                            std::string_view reason, std::string_view source);
  // Sends the report on a task of its connection, within 3 s of the
  // connection's context; a failure is logged, never retried. Takes no lock.
  void reportConnectivityWith(PendingReport p);
  // Makes the report under connMu and sends it after releasing it.
  void reportConnectivityAsync(const std::string& peer, bool direct, bool reachable, std::string_view reason,
                               std::string_view source);
  // A new reporter epoch and an empty sequence map. connMu held.
  void resetConnectivitySeqLocked();
  // A relay report for every peer the relay carries (a pending direct path
  // included), unless the watch has it reported unreachable. connMu held.
  void reportDERPReachabilityLocked(const std::vector<routing::PeerRoute>& routes, std::string_view reason);
  // A direct report for every peer on a validated direct path. connMu held.
  void reportICEDirectReachabilityLocked(const std::vector<routing::PeerRoute>& routes);

  // ---- Reachability watch (reachability.cc). ----

  // Checks the relay-only peers every 10 s until `ctx` ends.
  void reachabilityLoop(const Context& ctx);
  // One pass: reads the device with connMu released, then updates `reach`
  // and reports the peers whose state flipped.
  void checkReachability(const Context& ctx);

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
