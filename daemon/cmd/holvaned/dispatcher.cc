// The command dispatcher: the one place that knows the command words,
// checks their parameters and calls the daemon core. Words are matched
// exactly; parameters are checked before anything changes, and a failing
// step's error text becomes the answer unchanged.
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/numbers.h"
#include "base/strings.h"
#include "holvaned/daemon.h"
#include "holvaned/path_views.h"
#include "holvaned/voice.h"
#include "media/constants.h"

namespace holvane::daemon {

namespace {

using ipc::IPCRequest;
using ipc::IPCResponse;

using Command = IPCResponse (*)(Daemon& d, const Context& ctx, const IPCRequest& req);

template <typename T>
IPCResponse fromResult(Result<T> r) {
  if (!r) return IPCResponse::Failure(r.error().Text());
  if constexpr (std::is_void_v<T>) {
    return IPCResponse::Success();
  } else {
    return IPCResponse::Success(std::move(*r));
  }
}

IPCResponse ping(Daemon&, const Context&, const IPCRequest&) { return IPCResponse::Success(); }

IPCResponse connect(Daemon& d, const Context& ctx, const IPCRequest&) { return fromResult(d.connect(ctx)); }

IPCResponse disconnect(Daemon& d, const Context&, const IPCRequest&) {
  d.disconnect();
  return IPCResponse::Success();
}

// The network id, or the older parameter name when it is blank.
IPCResponse enterNetwork(Daemon& d, const Context& ctx, const IPCRequest& req) {
  std::string id(TrimUnicodeSpace(req.Param("network_id")));
  if (id.empty()) id = std::string(TrimUnicodeSpace(req.Param("room_id")));
  if (id.empty()) return IPCResponse::Failure("network_id required");
  return fromResult(d.enterRoom(ctx, id));
}

IPCResponse leaveNetwork(Daemon& d, const Context& ctx, const IPCRequest&) { return fromResult(d.leaveRoom(ctx)); }

// Copied under connMu, summarised outside it.
IPCResponse status(Daemon& d, const Context&, const IPCRequest&) {
  ipc::DaemonStatus s;
  std::vector<routing::PeerRoute> routes;
  {
    std::lock_guard lk(d.connMu);
    s.VPNActive = d.vpnActive;
    s.IP4 = d.assignedIP4;
    s.IP6 = d.assignedIP6;
    s.NetworkID = d.activeRoom;
    s.Transport = d.transportStatsLocked();
    if (d.table) routes = d.table->All();
    s.PathFlapsTotal = d.pathFlapsTotalLocked();
  }
  RouteSummary summary = summarizeRoutes(s.VPNActive, routes);
  s.Running = true;
  s.RoomID = s.NetworkID;
  s.PeerCount = static_cast<int64_t>(routes.size());
  s.RelayUsed = summary.relayUsed;
  s.RelayURL = summary.relayURL;
  s.PathSummary = summary.path;
  return IPCResponse::Success(std::move(s));
}

// Each peer's path telemetry onto its record; peers not observed yet keep
// zero and false.
void enrichPeerTelemetry(std::vector<ipc::ConnectedPeer>& peers, const std::map<std::string, PathTelem>& telemetry) {
  for (auto& p : peers) {
    auto it = telemetry.find(p.PublicKey);
    if (it == telemetry.end()) continue;
    p.PathTransitions = it->second.transitions;
    p.PathDwellSecs = it->second.dwellSecs;
    p.Flapping = it->second.flapping;
  }
}

// In the order of the route copies.
IPCResponse listPeers(Daemon& d, const Context&, const IPCRequest&) {
  std::vector<routing::PeerRoute> routes;
  PathTelemetry telemetry;
  {
    std::lock_guard lk(d.connMu);
    if (d.table) routes = d.table->All();
    if (d.iceMgr) {
      for (auto& r : routes) r.LatencyMs = d.iceMgr->PeerRTTMs(r.KeyText());
    }
    telemetry = d.pathTelemetrySnapshotLocked(d.clock->Now());
  }
  std::vector<ipc::ConnectedPeer> peers = connectedPeers(routes);
  enrichPeerTelemetry(peers, telemetry.peers);
  return IPCResponse::Success(std::move(peers));
}

// A blank key is refused before anything is looked at.
IPCResponse forceDERP(Daemon& d, const Context&, const IPCRequest& req) {
  std::string key(TrimUnicodeSpace(req.Param("public_key")));
  if (key.empty()) return IPCResponse::Failure("public_key required");
  std::string reason(TrimUnicodeSpace(req.Param("reason")));
  if (reason.empty()) reason = "diagnostic-force-derp";
  return fromResult(d.forceDERP(key, reason));
}

IPCResponse localProfile(Daemon& d, const Context&, const IPCRequest&) {
  return IPCResponse::Success(d.localProfile());
}

IPCResponse enrollDevice(Daemon& d, const Context& ctx, const IPCRequest& req) {
  return fromResult(
      d.enrollLocalDevice(ctx, req.Param("access_token"), req.Param("user_id"), req.Param("device_name")));
}

// The input-mode choice: mode, then threshold, then hangover, each within
// its bounds; stored for the next voice start and handed to a running
// engine.
IPCResponse voiceInputMode(Daemon& d, const Context&, const IPCRequest& req) {
  const std::string& mode = req.Param("mode");
  if (mode != media::kModeVoiceActivity && mode != media::kModePushToTalk && mode != media::kModeOpenMic) {
    return IPCResponse::Failure("invalid voice input mode");
  }
  // NaN lies within no bounds, so it is refused like any other value
  // outside them.
  auto threshold = ParseNumber<double>(req.Param("threshold_dbfs"));
  if (!threshold || std::isnan(*threshold) || *threshold < media::kMinVADThreshold ||
      *threshold > media::kMaxVADThreshold) {
    return IPCResponse::Failure("threshold_dbfs must be between -60 and -20");
  }
  // Compared in milliseconds: a huge count would overflow as a Duration.
  using std::chrono::milliseconds;
  auto hangoverMs = ParseNumber<int64_t>(req.Param("hangover_ms"));
  if (!hangoverMs || *hangoverMs < std::chrono::duration_cast<milliseconds>(media::kMinVADHangover).count() ||
      *hangoverMs > std::chrono::duration_cast<milliseconds>(media::kMaxVADHangover).count()) {
    return IPCResponse::Failure("hangover_ms must be between 100 and 2000");
  }
  std::shared_ptr<media::Engine> engine;
  {
    std::lock_guard lk(d.connMu);
    d.voiceInputMode = mode;
    d.voiceVADThreshold = *threshold;
    d.voiceVADHangover = milliseconds(*hangoverMs);
    engine = d.voice;
  }
  // A running engine changes at once, outside the lock.
  if (engine) engine->SetInputMode(mode, *threshold, milliseconds(*hangoverMs));
  return IPCResponse::Success();
}

IPCResponse voiceJoin(Daemon& d, const Context&, const IPCRequest&) { return fromResult(d.voiceJoin()); }

IPCResponse voiceLeave(Daemon& d, const Context&, const IPCRequest&) {
  d.voiceLeave();
  return IPCResponse::Success();
}

// Only the exact text "true" turns a switch on.
bool switchParam(const IPCRequest& req, const std::string& name) { return req.Param(name) == "true"; }

IPCResponse voiceMute(Daemon& d, const Context&, const IPCRequest& req) {
  bool on = switchParam(req, "on");
  return fromResult(d.voiceSet([on](media::Engine& e) { e.SetMute(on); }));
}

IPCResponse voiceDeafen(Daemon& d, const Context&, const IPCRequest& req) {
  bool on = switchParam(req, "on");
  return fromResult(d.voiceSet([on](media::Engine& e) { e.SetDeafen(on); }));
}

IPCResponse voicePushToTalk(Daemon& d, const Context&, const IPCRequest& req) {
  bool pressed = switchParam(req, "pressed");
  return fromResult(d.voiceSet([pressed](media::Engine& e) { e.SetPushToTalk(pressed); }));
}

IPCResponse voiceStatus(Daemon& d, const Context&, const IPCRequest&) { return IPCResponse::Success(d.voiceStatus()); }

// The ids are stored as given: empty selects the system's default device.
IPCResponse voiceSetDevices(Daemon& d, const Context&, const IPCRequest& req) {
  return fromResult(d.voiceSetDevices(req.Param("capture_id"), req.Param("playback_id")));
}

IPCResponse voiceListDevices(Daemon&, const Context&, const IPCRequest&) {
  media::AudioDeviceList devices = media::AudioDevices();
  if (!devices.Supported) return IPCResponse::Failure("audio devices unavailable");
  return IPCResponse::Success(toDeviceList(devices.Capture, devices.Playback));
}

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"ping", ping},
      {"connect", connect},
      {"disconnect", disconnect},
      {"enter_network", enterNetwork},
      {"enter_room", enterNetwork},
      {"leave_network", leaveNetwork},
      {"leave_room", leaveNetwork},
      {"status", status},
      {"list_peers", listPeers},
      {"local_profile", localProfile},
      {"enroll_device", enrollDevice},
      {"voice_input_mode", voiceInputMode},
      {"voice_join", voiceJoin},
      {"voice_leave", voiceLeave},
      {"voice_mute", voiceMute},
      {"voice_deafen", voiceDeafen},
      {"voice_push_to_talk", voicePushToTalk},
      {"voice_status", voiceStatus},
      {"voice_set_devices", voiceSetDevices},
      {"voice_list_devices", voiceListDevices},
      {"force_derp", forceDERP},
  };
  return table;
}

}  // namespace

IPCResponse Daemon::HandleIPC(const Context& ctx, const IPCRequest& req) {
  auto it = commands().find(req.Cmd);
  if (it == commands().end()) return IPCResponse::Failure("unknown command: " + req.Cmd);
  return it->second(*this, ctx, req);
}

}  // namespace holvane::daemon
