// Real daemons meshed through the stand-ins, in network namespaces: the
// NAT lab's public segment (198.51.100.0/24, coturn as STUN on
// 198.51.100.1:3478) is the hub, where the stand-ins run in this process
// on 198.51.100.1 (control plane and one relay over TLS with the test CA,
// the service API); the devices (two by default: A and B, then C, D, ...)
// are the NAT lab's peers, each open on the segment or behind a NAT of its
// own, each running holvaned as root (`ip netns exec`) with its own folder
// (state, socket, IPC key), `-control-url` at the hub, SSL_CERT_FILE on
// the stand-ins' CA and HOLVANE_DAEMON_JWT set to its user's token, and
// optionally a PulseAudio server of its own for voice. Device i belongs to
// "user-<i+1>" (A to "user-1", B to "user-2" "Bo"); all are members of the
// network "N1". RPCs reach the daemons through their sockets (paths work
// across namespaces).
//
// Every name holds the test's pid; daemons are stopped by their pid, and
// the destructor removes everything (namespaces, coturn, hosts files),
// also after a failed Build. The program form is holvane-meshlab
// (testsupport/meshlab). Needs root.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/result.h"
#include "testsupport/daemon_process.h"
#include "testsupport/derp_relay.h"
#include "testsupport/icmp_ping.h"
#include "testsupport/nat_lab.h"
#include "testsupport/neighbour_room.h"
#include "testsupport/pulse_server.h"
#include "testsupport/secret_service.h"
#include "testsupport/standin/event_log.h"
#include "testsupport/standin/script.h"
#include "testsupport/standin/standin.h"
#include "testsupport/temp_dir.h"

namespace holvane::testsupport {

class MeshLab {
 public:
  // A device of the lab by its index: 0 is A, 1 is B, and so on (Name).
  using Side = size_t;
  static constexpr Side kA = 0;
  static constexpr Side kB = 1;

  struct Options {
    std::string holvaned;  // the daemon program
    // What stands in front of each device, one entry per device: the lab
    // has as many devices as entries.
    std::vector<Nat> nats = {Nat::kOpen, Nat::kOpen};
    // Options of every daemon, before those of StartDaemon.
    std::vector<std::string> daemonArgs;
    // A stand-in script whose users and lobbies join the lab's (a user the
    // lab has already keeps the lab's record), with every side's user a
    // member of its lobbies: a voice room on the lab's network
    // ("vpn_namespace": "N1") keeps every side in that network.
    std::optional<Script> seed;
    // Changes the stand-ins' script before they start (more users,
    // networks, routes), after the seed.
    std::function<void(Script&)> editScript;
    // Starts every name: two letters.
    std::string tag = "ml";
    // Where the stand-ins log what they do (holvane-standin's -log form);
    // none when empty.
    std::string eventLog;
    // A PulseAudio server per daemon (its environment given to the
    // daemon): the default source "tone.monitor" (a 440 Hz sine played
    // into a null sink "tone"), the default sink "speaker" (a null sink)
    // and its monitor, and the monitor of a null sink "mouth" (a microphone
    // that hears what is played into "mouth"), each an ALSA device
    // "holvane_tone", "holvane_speaker", ... (AudioDevices()).
    bool audio = false;
    // A Secret Service per side (gnome-keyring on a private session bus,
    // with its own HOME), for the side's desktop bridge (Keyring()).
    bool keyring = false;
  };

  // The ALSA devices of a side's PulseAudio server: PortAudio device name,
  // and the sink or source it opens.
  static const std::vector<std::pair<std::string, std::string>>& AudioDevices();

  static constexpr const char* kNetwork = "N1";
  static constexpr const char* kHubAddress = "198.51.100.1";
  // The address whose magic links sign B's user in (A's: any other).
  static constexpr const char* kEmailB = "bo@example.com";

  // Fails with the step that went wrong; what was made is removed again.
  static Result<std::unique_ptr<MeshLab>> Build(Options options);
  // The number of devices.
  size_t Devices() const { return sides_.size(); }
  // A device's letters: "A" to "Z", then "AA", "AB", ...; SideNamed
  // reads them back (nothing for a text that names no side).
  static std::string Name(Side side);
  static std::optional<Side> SideNamed(std::string_view name);
  ~MeshLab();
  MeshLab(const MeshLab&) = delete;
  MeshLab& operator=(const MeshLab&) = delete;

  // ---- The daemons. ----

  // Starts the side's daemon (stopping one that runs) on the side's folder,
  // so that a daemon started again keeps its state; `args` come after the
  // lab's. `controlURL` replaces the hub's. Fails when it does not serve
  // within 30 s (its output in the error).
  Result<void> StartDaemon(Side side, const std::vector<std::string>& args = {}, const std::string& controlURL = "");
  // The side's daemons started from now on may open at most `limit`
  // descriptors (soft and hard limit alike; with `hard`, a hard limit they
  // may raise theirs to); none: the lab's own limit.
  void SetDescriptorLimit(Side side, std::optional<uint64_t> limit, std::optional<uint64_t> hard = std::nullopt) {
    sides_.at(side).descriptorLimit = limit;
    sides_.at(side).descriptorHardLimit = hard;
  }
  // Sends `sig` and waits for the exit status.
  std::optional<int> StopDaemon(Side side, int sig = SIGTERM);
  // The running (or last) daemon of the side; null before the first start.
  DaemonProcess* Daemon(Side side) { return sides_.at(side).daemon.get(); }
  std::string Output(Side side);

  // One RPC by name with field=value arguments; the reply as holvane-ipc
  // prints it. Fails when the dial or the RPC fails.
  Result<nlohmann::ordered_json> RPC(Side side, const std::string& rpc, const std::vector<std::string>& args = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A command RPC: fails also when its result is not ok, with the
  // daemon's error text.
  Result<void> Command(Side side, const std::string& rpc, const std::vector<std::string>& args = {});
  // Connect, then EnterNetwork of `network`.
  Result<void> ConnectAndEnter(Side side, const std::string& network = kNetwork);
  // The daemons of `sides` start; they all connect, then all enter
  // `network`, so that each finds the others registered (a peer that
  // registers after another entered appears there at its next 30 s mesh
  // poll). Each step runs on every side at once and returns once all are
  // done (the first failure, named by its side).
  Result<void> StartAll(const std::vector<Side>& sides);
  Result<void> ConnectAll(const std::vector<Side>& sides, const std::string& network = kNetwork);
  // Every side: 0, 1, ... Devices()-1.
  std::vector<Side> Sides() const;
  // The side's tunnel IPv4 address from GetStatus ("" when down).
  std::string TunnelIP4(Side side);
  // The side's daemon, connected and in the lab's network, joins voice
  // there with its microphone open (Options::audio: the tone), and its user
  // is held present in the seeded voice room on that network, as the
  // side's desktop application would keep them: the lobby lists them among
  // the room's occupants. Fails without such a room.
  Result<void> JoinVoiceRoom(Side side);

  // ---- The hosts. ----

  const std::string& Ns(Side side) const { return nat_->peer(side).ns; }
  // The side's daemon folder and what lies in it (also before a start).
  const std::string& Folder(Side side) const { return sides_.at(side).folder->Path(); }
  std::string StateDir(Side side) const { return DaemonProcess::StateDirIn(Folder(side)); }
  std::string Socket(Side side) const { return DaemonProcess::SocketIn(Folder(side)); }
  std::string KeyFile(Side side) const { return DaemonProcess::KeyFileIn(Folder(side)); }
  // Runs a program inside the side's namespace.
  Result<CommandOutput> Exec(Side side, const std::string& path, const std::vector<std::string>& args);
  // `ping` from the side to `address`: `count` echo requests 200 ms apart,
  // each waited for up to a second; true when at least one was answered.
  bool Ping(Side side, const std::string& address, int count = 3);
  // Echo requests from the side to every address at once (icmp_ping.h):
  // `rounds` of them `interval` apart, the answers waited for up to a
  // second after the last.
  Result<std::vector<PingTally>> PingEach(Side side, const std::vector<std::string>& addresses, int rounds = 3,
                                          std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  // The namespace's /etc/hosts from now on (NetnsLab::SetHosts); removed
  // with the lab.
  Result<void> SetHosts(Side side, const std::string& text);
  NatLab& Nat() { return *nat_; }
  // The side's PulseAudio server (Options::audio), else null.
  PulseServer* Audio(Side side) { return sides_.at(side).audio.get(); }
  // The side's Secret Service (Options::keyring), else null.
  SecretServiceSession* Keyring(Side side) { return sides_.at(side).keyring.get(); }

  // ---- The stand-ins. ----

  ControlPlane& Control() { return standin_->Control(); }
  ServiceAPI& Service() { return standin_->Service(); }
  DerpRelay& Relay() { return standin_->Relay(0); }
  // The relay stops (its clients dropped, its port closed) or listens
  // again on the same port.
  void StopRelay();
  Result<void> StartRelay();
  const std::string& ControlURL() const { return controlURL_; }
  std::string ServiceURL() const { return standin_->Ready()["service_url"].get<std::string>(); }
  // The update server's "https://198.51.100.1:<port>/downloads" when the
  // script runs one (Script::Updates), else empty.
  std::string UpdateURL() const { return standin_->Ready().value("update_url", ""); }
  const std::string& CAFile() const { return caFile_; }
  // `n` devices of the side's user that no daemon stands behind, each
  // registered with a relay node key, as a member who registers many
  // devices makes them: the networks of that user list them as peers. Their
  // key texts, which sort after those of every daemon of the lab (they
  // begin "zz"), so that a daemon's table lists the lab's daemons first.
  std::vector<std::string> AddIdleDevices(Side owner, size_t n);
  // The user and access token of a side's daemon.
  static std::string UserOf(Side side) { return "user-" + std::to_string(side + 1); }
  static std::string TokenOf(Side side);

 private:
  explicit MeshLab(Options options) : options_(std::move(options)) {}

  struct SideState {
    std::unique_ptr<TempDir> folder;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<PulseServer> audio;
    std::unique_ptr<SecretServiceSession> keyring;
    std::optional<uint64_t> descriptorLimit, descriptorHardLimit;
  };

  Options options_;
  // Made first and gone last: the namespaces' entries need it throughout.
  std::unique_ptr<NeighbourRoom> neighbours_;
  std::unique_ptr<NatLab> nat_;
  std::unique_ptr<EventLog> eventLog_;  // outlives the stand-ins
  std::unique_ptr<StandIn> standin_;
  std::string controlURL_;
  std::string caFile_;
  std::vector<SideState> sides_;
};

}  // namespace holvane::testsupport
