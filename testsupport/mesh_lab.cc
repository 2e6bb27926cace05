#include "testsupport/mesh_lab.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/private_file.h"
#include "derp/nodekey.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "testsupport/ipc_client/rpc_call.h"
#include "testsupport/netns.h"
#include "testsupport/programs.h"
#include "testsupport/test_ca.h"
#include "wg/keypair.h"

namespace holvane::testsupport {

namespace {

namespace fs = std::filesystem;

// Dialling a daemon's socket: it is local, so only a stuck daemon is slow.
constexpr auto kDialTimeout = std::chrono::seconds(10);

// Neighbour entries beyond the lab's own that the machine keeps meanwhile
// (its other interfaces, another test's namespaces): a lab that would leave
// the default limit less room than this raises it (neighbour_room.h).
constexpr size_t kNeighbourMargin = 256;

// The users of `devices` devices, all members of the lab's network. A's is
// the stand-in's default user.
Script labScript(size_t devices) {
  Script s;
  s.Address = MeshLab::kHubAddress;
  ScriptNetwork network{MeshLab::kNetwork, {MeshLab::UserOf(MeshLab::kA)}};
  for (MeshLab::Side side = 1; side < devices; side++) {
    std::string name = side == MeshLab::kB ? "Bo" : "User " + MeshLab::Name(side);
    std::string email = side == MeshLab::kB ? MeshLab::kEmailB : "";
    s.Users.push_back({MeshLab::UserOf(side), name, {MeshLab::TokenOf(side)}, email});
    network.Members.push_back(MeshLab::UserOf(side));
  }
  s.Networks.push_back(std::move(network));
  s.Relays.push_back({"lab", 0, true, false, ""});
  s.STUN.push_back({NatLab::kStunAddress, NatLab::kStunPort, "lab"});
  return s;
}

// The seed's users that the lab does not have, and its lobbies with every
// side's user among their members.
void addSeed(Script& s, const Script& seed, size_t devices) {
  for (const auto& u : seed.Users) {
    auto known = [&](const ScriptUser& have) { return have.ID == u.ID; };
    if (u.ID != ControlPlane::kUserID && std::none_of(s.Users.begin(), s.Users.end(), known)) s.Users.push_back(u);
  }
  for (ScriptLobby lobby : seed.Lobbies) {
    for (MeshLab::Side side = 0; side < devices; side++) {
      std::string user = MeshLab::UserOf(side);
      auto listed = [&](const ScriptMember& m) { return m.User == user; };
      if (user != lobby.Owner && std::none_of(lobby.Members.begin(), lobby.Members.end(), listed)) {
        lobby.Members.push_back({user, "member"});
      }
    }
    s.Lobbies.push_back(std::move(lobby));
  }
}

// `step` for every side on a thread of its own (each mostly waits for its
// daemon); the first failure, named by its side.
Result<void> onEach(const std::vector<MeshLab::Side>& sides, const std::function<Result<void>(MeshLab::Side)>& step) {
  std::vector<Result<void>> done(sides.size(), Ok());
  {
    std::vector<std::thread> running;
    for (size_t i = 0; i < sides.size(); i++) running.emplace_back([&, i] { done[i] = step(sides[i]); });
    for (auto& t : running) t.join();
  }
  for (size_t i = 0; i < sides.size(); i++) {
    if (!done[i]) return Fail(MeshLab::Name(sides[i]), done[i].error());
  }
  return Ok();
}

}  // namespace

std::vector<std::string> MeshLab::AddIdleDevices(Side owner, size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; i++) {
    wg::Key key = wg::GenerateKeyPair().value().Public;
    // "zz" in base64: the first twelve bits are 110011 110011.
    key[0] = 0xcf;
    key[1] = (key[1] & 0x0f) | 0x30;
    keys.push_back(Base64Encode(key));
    Control().AddPeer(UserOf(owner), keys.back(), derp::NodeKeyText(derp::PublicOf(derp::GenerateNodeKey().value())));
  }
  return keys;
}

std::string MeshLab::TokenOf(Side side) {
  return side == kA ? ControlPlane::kUserToken : "mesh-lab-" + UserOf(side) + "-token";
}

std::string MeshLab::Name(Side side) {
  // Letters as columns are named: A..Z, AA..AZ, BA..
  std::string name;
  for (size_t n = side + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

std::optional<MeshLab::Side> MeshLab::SideNamed(std::string_view name) {
  if (name.empty() || name.size() > 3) return std::nullopt;
  size_t n = 0;
  for (char c : name) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    n = n * 26 + static_cast<size_t>(c - 'A' + 1);
  }
  return n - 1;
}

std::vector<MeshLab::Side> MeshLab::Sides() const {
  std::vector<Side> all(Devices());
  for (Side side = 0; side < all.size(); side++) all[side] = side;
  return all;
}

Result<std::unique_ptr<MeshLab>> MeshLab::Build(Options options) {
  if (!HaveRoot()) return Fail(Error("the mesh lab needs root"));
  if (options.nats.empty()) return Fail(Error("the mesh lab needs a device"));
  std::unique_ptr<MeshLab> lab(new MeshLab(std::move(options)));
  // The tunnels' entries (every device has every other as a neighbour, for
  // IPv4 and for IPv6), the segment's, and what else the machine keeps.
  const size_t devices = lab->options_.nats.size();
  auto room = NeighbourRoom::Make(devices * (devices - 1) + 4 * devices + kNeighbourMargin);
  if (!room) return Fail("neighbour tables", room.error());
  lab->neighbours_ = std::move(*room);
  NatLab::Options natOptions;
  natOptions.peers = lab->options_.nats;
  natOptions.tag = lab->options_.tag;
  auto nat = NatLab::Build(natOptions);
  if (!nat) return Fail("nat lab", nat.error());
  lab->nat_ = std::move(*nat);

  Script script = labScript(lab->options_.nats.size());
  if (lab->options_.seed) addSeed(script, *lab->options_.seed, lab->options_.nats.size());
  if (lab->options_.editScript) lab->options_.editScript(script);
  // Started inside the hub, so that its sockets and threads stay there.
  if (!lab->options_.eventLog.empty()) {
    auto log = EventLog::Open(lab->options_.eventLog);
    if (!log) return Fail("event log", log.error());
    lab->eventLog_ = std::move(*log);
  }
  Result<std::unique_ptr<StandIn>> started = Fail(Error("not started"));
  auto entered = RunInNetns(lab->nat_->PublicNs(), [&] { started = StandIn::Start(script, lab->eventLog_.get()); });
  if (!entered) return Fail("enter the hub", entered.error());
  if (!started) return Fail("stand-ins", started.error());
  lab->standin_ = std::move(*started);
  lab->controlURL_ = lab->standin_->Control().URL();
  lab->caFile_ = TestCA::Shared().CertFile();

  for (size_t i = 0; i < lab->options_.nats.size(); ++i) {
    SideState s;
    s.folder = std::make_unique<TempDir>("hvml");
    if (s.folder->Path().empty()) return Fail(Error("make the daemon's folder"));
    if (lab->options_.audio) {
      PulseServer::Options o;
      // The tone is a sine played into a null sink of its own, heard through
      // its monitor, which hands a capture its audio as it asks for it: a
      // sine source hands it out in blocks of up to 2 s, so that a daemon's
      // frames went out in bursts and its peers saw it speak by fits.
      o.script = {"load-module module-null-sink sink_name=speaker rate=48000 channels=1",
                  "load-module module-null-sink sink_name=mouth rate=48000 channels=1",
                  "load-module module-null-sink sink_name=tone rate=48000 channels=1",
                  "load-module module-sine sink=tone frequency=440",
                  "set-default-sink speaker",
                  "set-default-source tone.monitor"};
      o.pcms = AudioDevices();
      o.readySource = "tone.monitor";
      auto audio = PulseServer::Start(o);
      if (!audio) return Fail("pulseaudio", audio.error());
      s.audio = std::move(*audio);
    }
    if (lab->options_.keyring) {
      std::string dir = s.folder->Path() + "/keyring";
      std::error_code ec;
      fs::create_directory(dir, ec);
      if (ec) return Failf("make {}: {}", dir, ec.message());
      s.keyring = std::make_unique<SecretServiceSession>(dir);
      if (!s.keyring->Ready()) return Failf("secret service: {}", s.keyring->Error());
    }
    lab->sides_.push_back(std::move(s));
  }
  return lab;
}

const std::vector<std::pair<std::string, std::string>>& MeshLab::AudioDevices() {
  static const std::vector<std::pair<std::string, std::string>> devices = {
      {"holvane_tone", "tone.monitor"},
      {"holvane_speaker", "speaker"},
      {"holvane_speaker_monitor", "speaker.monitor"},
      {"holvane_mouth_monitor", "mouth.monitor"},
  };
  return devices;
}

MeshLab::~MeshLab() {
  // The daemons first (by pid), then their sound servers and keyrings, the stand-ins,
  // the namespaces.
  for (auto& s : sides_) s.daemon.reset();
  for (auto& s : sides_) s.audio.reset();
  for (auto& s : sides_) s.keyring.reset();
  standin_.reset();
  nat_.reset();
}

Result<void> MeshLab::StartDaemon(Side side, const std::vector<std::string>& args, const std::string& controlURL) {
  SideState& s = sides_.at(side);
  s.daemon.reset();
  DaemonProcess::Options o;
  o.binary = options_.holvaned;
  o.controlURL = controlURL.empty() ? controlURL_ : controlURL;
  o.env = {{"SSL_CERT_FILE", caFile_}, {"HOLVANE_DAEMON_JWT", TokenOf(side)}};
  if (s.audio) o.env.merge(s.audio->Env());
  o.args = options_.daemonArgs;
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.netns = Ns(side);
  o.folder = s.folder->Path();
  o.descriptorLimit = s.descriptorLimit;
  o.descriptorHardLimit = s.descriptorHardLimit;
  s.daemon = std::make_unique<DaemonProcess>(o);
  if (!s.daemon->Ready()) return Failf("daemon {} did not start: {}", Name(side), s.daemon->Output());
  return Ok();
}

Result<void> MeshLab::StartAll(const std::vector<Side>& sides) {
  return onEach(sides, [this](Side side) { return StartDaemon(side); });
}

Result<void> MeshLab::ConnectAll(const std::vector<Side>& sides, const std::string& network) {
  if (auto c = onEach(sides, [this](Side side) { return Command(side, "Connect"); }); !c) return c;
  return onEach(sides, [&](Side side) { return Command(side, "EnterNetwork", {"network_id=" + network}); });
}

std::optional<int> MeshLab::StopDaemon(Side side, int sig) {
  DaemonProcess* d = Daemon(side);
  if (d == nullptr) return std::nullopt;
  return d->Stop(sig);
}

std::string MeshLab::Output(Side side) {
  DaemonProcess* d = Daemon(side);
  return d == nullptr ? "" : d->Output();
}

Result<nlohmann::ordered_json> MeshLab::RPC(Side side, const std::string& rpc, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) {
  DaemonProcess* d = Daemon(side);
  if (d == nullptr) return Fail(Error("no daemon started"));
  const auto* method = FindRPC(rpc);
  if (method == nullptr) return Failf("unknown RPC {}", rpc);
  auto request = BuildRequest(*method, args);
  if (!request) return Fail(request.error());
  auto key = ipc::LoadKey(d->KeyFile());
  if (!key) return Fail("ipc key", key.error());
  auto [dialCtx, cancel] = WithTimeout(Context::Background(), kDialTimeout);
  CancelOnExit done(cancel);
  auto channel = ipc::DialChannel(dialCtx, d->Socket(), *key);
  if (!channel) return Fail("dial", channel.error());
  auto reply = CallRPC(*channel, *method, **request, timeout);
  if (!reply) return Fail(reply.error());
  return MessageJson(**reply);
}

Result<void> MeshLab::Command(Side side, const std::string& rpc, const std::vector<std::string>& args) {
  auto reply = RPC(side, rpc, args);
  if (!reply) return Fail(rpc, reply.error());
  const auto& result = (*reply)["result"];
  if (!result.is_object() || !result.value("ok", false)) {
    return Failf("{}: {}", rpc, result.is_object() ? result.value("error_message", "") : reply->dump());
  }
  return Ok();
}

Result<void> MeshLab::ConnectAndEnter(Side side, const std::string& network) {
  if (auto c = Command(side, "Connect"); !c) return c;
  return Command(side, "EnterNetwork", {"network_id=" + network});
}

std::string MeshLab::TunnelIP4(Side side) {
  auto status = RPC(side, "GetStatus");
  if (!status || !(*status)["status"].is_object()) return "";
  return (*status)["status"].value("ipv4", "");
}

Result<void> MeshLab::JoinVoiceRoom(Side side) {
  std::optional<ServiceAPI::Room> room;
  for (const auto& lobby : Service().Lobbies()) {
    for (const auto& r : Service().Rooms(lobby.id)) {
      if (!room && r.type == "voice" && r.vpnNamespace == kNetwork) room = r;
    }
  }
  if (!room) return Failf("no voice room on {} to join", kNetwork);
  if (auto c = Command(side, "SetVoiceInputMode", {"mode=open_mic"}); !c) return c;
  if (auto c = Command(side, "VoiceJoin"); !c) return c;
  Service().HoldPresence(UserOf(side), room->id);
  return Ok();
}

Result<CommandOutput> MeshLab::Exec(Side side, const std::string& path, const std::vector<std::string>& args) {
  return nat_->Netns().Exec(Ns(side), path, args);
}

bool MeshLab::Ping(Side side, const std::string& address, int count) {
  auto r = Exec(side, kPingProgram, {"-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "1", address});
  // ping exits 0 when at least one reply came back.
  return r.has_value();
}

Result<std::vector<PingTally>> MeshLab::PingEach(Side side, const std::vector<std::string>& addresses, int rounds,
                                                 std::chrono::milliseconds interval) {
  Result<std::vector<PingTally>> tallies = Fail(Error("not run"));
  auto entered = RunInNetns(
      Ns(side), [&] { tallies = testsupport::PingEach(addresses, rounds, interval, std::chrono::seconds(1)); });
  if (!entered) return Fail("enter " + Ns(side), entered.error());
  return tallies;
}

Result<void> MeshLab::SetHosts(Side side, const std::string& text) { return nat_->Netns().SetHosts(Ns(side), text); }

void MeshLab::StopRelay() { Relay().Stop(); }

Result<void> MeshLab::StartRelay() {
  // Listening again makes new sockets: in the hub.
  return RunInNetns(nat_->PublicNs(), [this] { Relay().Start(); });
}

}  // namespace holvane::testsupport
