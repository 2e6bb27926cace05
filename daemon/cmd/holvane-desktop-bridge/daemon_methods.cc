/*
 * Answers the page's daemon requests by calling one shared client and turning the outcome into a
 * JSON value or an error. AddDaemonMethods fills the method table; a handler then takes the client
 * from daemonClient, makes its calls and hands failures to dropDaemon, which decides whether the
 * next request reuses the client or dials again. The cached b.daemon is the state that requests
 * share, and daemonMu guards it. The calls themselves run outside that lock on a shared_ptr copy,
 * so a client dropped by one request stays allocated while others still hold it.
 */
#include "holvane-desktop-bridge/daemon_methods.h"

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/numbers.h"
#include "holvane-desktop-bridge/params.h"
#include "media/constants.h"

namespace holvane::bridge {

const Error kErrDaemonUnavailable = Error::Named("daemon unavailable");
const Error kErrPublicKeyRequired = Error::Named("public_key required");

namespace {

using Client = client::Client;

// The voice-activity settings the page may leave out: the daemon's own
// defaults.
constexpr double kDefaultThresholdDBFS = media::kDefaultVADThreshold;
// A double because it stands in for a JSON number in numberParam; hangoverParam makes it an
// integer later.
constexpr double kDefaultHangoverMS =
    std::chrono::duration_cast<std::chrono::milliseconds>(media::kDefaultVADHangover).count();

Value okResult() { return SortedObject({{"ok", true}}); }

// Passes the error on unchanged, since daemonCommand hands this result to dropDaemon, which looks
// in it for a DaemonError.
Result<Value> okOr(const Result<void>& outcome) {
  if (!outcome) return Fail(outcome.error());
  return okResult();
}

// "hangover_ms" in whole milliseconds: truncated toward zero, then taken
// modulo 2^32 as the protocol's unsigned 32-bit value.
uint32_t hangoverParam(const Params& p) {
  // The step through int64_t gives the wrap a defined result: 4294967296.5 becomes 4294967296 and
  // then 0, and -1 becomes 4294967295. Casting an out-of-range double straight to uint32_t would
  // be undefined behaviour.
  return static_cast<uint32_t>(TruncateToInt<int64_t>(numberParam(p, "hangover_ms", kDefaultHangoverMS)));
}

double thresholdParam(const Params& p) { return numberParam(p, "threshold_dbfs", kDefaultThresholdDBFS); }

// The thirteen command methods: each reads its parameters (after the
// client was obtained) and makes its call.
using Command = std::function<Result<Value>(Client&, const Params&)>;

const std::pair<const char*, Command> kCommands[] = {
    {"network.connect", [](Client& c, const Params&) { return okOr(c.Connect()); }},
    {"network.disconnect", [](Client& c, const Params&) { return okOr(c.Disconnect()); }},
    {"network.enter", [](Client& c, const Params& p) { return okOr(c.EnterNetwork(stringParam(p, "network_id"))); }},
    {"network.leave", [](Client& c, const Params&) { return okOr(c.LeaveNetwork()); }},
    {"voice.join", [](Client& c, const Params&) { return okOr(c.VoiceJoin()); }},
    {"voice.join_network",
     [](Client& c, const Params& p) {
       // Stays empty without a mode, so a threshold or hangover sent alone has no effect on the
       // join.
       std::optional<client::VoiceInputPrefs> prefs;
       if (std::string mode = stringParam(p, "mode"); !mode.empty()) {
         prefs = client::VoiceInputPrefs{mode, thresholdParam(p), hangoverParam(p)};
       }
       return okOr(c.JoinVoiceNetwork(stringParam(p, "network_id"), prefs));
     }},
    {"voice.leave", [](Client& c, const Params&) { return okOr(c.VoiceLeave()); }},
    {"voice.mute", [](Client& c, const Params& p) { return okOr(c.SetVoiceMute(boolParam(p, "muted"))); }},
    {"voice.deafen", [](Client& c, const Params& p) { return okOr(c.SetVoiceDeafen(boolParam(p, "deafened"))); }},
    {"voice.input_mode",
     [](Client& c, const Params& p) {
       return okOr(c.SetVoiceInputMode(stringParam(p, "mode"), thresholdParam(p), hangoverParam(p)));
     }},
    {"voice.ptt", [](Client& c, const Params& p) { return okOr(c.SetPushToTalk(boolParam(p, "pressed"))); }},
    {"voice.devices",
     [](Client& c, const Params&) -> Result<Value> {
       auto devices = c.ListAudioDevices();
       if (!devices) return Fail(devices.error());
       return ipc::ToJson(*devices);
     }},
    {"voice.set_devices",
     [](Client& c, const Params& p) {
       return okOr(c.SetAudioDevices(stringParam(p, "capture_id"), stringParam(p, "playback_id")));
     }},
};

Result<Value> daemonCommand(Bridge& b, const Command& command, const Params& p) {
  auto c = daemonClient(b);
  if (!c) return Fail(kErrDaemonUnavailable);
  auto result = command(**c, p);
  dropDaemon(b, *c, result);
  return result;
}

// A failed Status call is answered as an unavailable daemon, even when the daemon refused it,
// whereas a failure of the two later calls becomes an error. No partial snapshot is returned.
Result<Value> daemonSnapshot(Bridge& b) {
  const Value unavailable = SortedObject({{"daemon_available", false}});
  auto c = daemonClient(b);
  if (!c) return unavailable;
  auto status = (*c)->Status();
  if (!status) {
    dropDaemon(b, *c, status);
    return unavailable;
  }
  auto peers = (*c)->ListPeers();
  if (!peers) {
    dropDaemon(b, *c, peers);
    return Fail(peers.error());
  }
  auto voice = (*c)->VoiceStatus();
  if (!voice) {
    dropDaemon(b, *c, voice);
    return Fail(voice.error());
  }
  return SortedObject({{"daemon_available", true},
                       {"peers", ipc::ToJson(*peers)},
                       {"status", ipc::ToJson(*status)},
                       {"voice", ipc::ToJson(*voice)}});
}

Result<Value> daemonProfile(Bridge& b) {
  auto c = daemonClient(b);
  if (!c) return SortedObject({{"daemon_available", false}, {"enrolled", false}});
  auto profile = (*c)->LocalProfile();
  if (!profile) {
    dropDaemon(b, *c, profile);
    return Fail(profile.error());
  }
  return SortedObject({{"daemon_available", true}, {"profile", ipc::ToJson(*profile)}});
}

Result<Value> daemonPing(Bridge& b) {
  auto c = daemonClient(b);
  if (!c) return Fail(kErrDaemonUnavailable);
  // Taken after the client was obtained, so a dial does not count towards the round trip. The
  // steady clock keeps wall-clock changes out of it.
  auto start = std::chrono::steady_clock::now();
  auto pinged = (*c)->Ping();
  auto took = std::chrono::steady_clock::now() - start;
  if (!pinged) {
    dropDaemon(b, *c, pinged);
    return Fail(pinged.error());
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return SortedObject({{"ok", true}, {"rtt_ms", ms}});
}

Result<Value> forceDERP(Bridge& b, const std::string& peerKey, const std::string& reason) {
  // Checked before the client is obtained, so a missing key is reported even while the daemon is
  // down and causes no dial.
  if (peerKey.empty()) return Fail(kErrPublicKeyRequired);
  auto c = daemonClient(b);
  if (!c) return Fail(kErrDaemonUnavailable);
  auto forced = (*c)->ForceDERP(peerKey, reason);
  dropDaemon(b, *c, forced);
  return okOr(forced);
}

}  // namespace

Result<std::shared_ptr<client::Client>> daemonClient(Bridge& b) {
  std::lock_guard lk(b.daemonMu);
  if (b.daemon) return b.daemon;
  auto dialled = Client::Dial(b.socketPath);
  if (!dialled) return Fail(dialled.error());
  b.daemon = std::move(*dialled);
  return b.daemon;
}

void dropDaemon(Bridge& b, const std::shared_ptr<client::Client>& used, const Error& err) {
  if (err.As<client::DaemonError>() != nullptr) return;
  std::lock_guard lk(b.daemonMu);
  // Another request may have dropped this client and dialled a new one while our call was failing;
  // the pointers then differ and the new one is left alone.
  if (b.daemon != used) return;
  b.daemon->Close();
  b.daemon.reset();
}

void AddDaemonMethods(MethodTable& table) {
  table.Add("daemon.snapshot", [](Bridge& b, const Params&) { return daemonSnapshot(b); });
  table.Add("daemon.profile", [](Bridge& b, const Params&) { return daemonProfile(b); });
  table.Add("diagnostics.ping", [](Bridge& b, const Params&) { return daemonPing(b); });
  table.Add("diagnostics.force_derp", [](Bridge& b, const Params& p) {
    return forceDERP(b, stringParam(p, "public_key"), stringParam(p, "reason"));
  });
  for (const auto& row : kCommands) {
    // The handler keeps this reference after the loop ends, which works because kCommands has
    // static storage and is const.
    const Command& command = row.second;
    table.Add(row.first, [&command](Bridge& b, const Params& p) { return daemonCommand(b, command, p); });
  }
}

}  // namespace holvane::bridge
