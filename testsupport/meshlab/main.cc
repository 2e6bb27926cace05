// holvane-meshlab: builds the mesh lab (testsupport/mesh_lab.h), starts the
// daemons it is asked for, connects them and enters the lab's network,
// prints one JSON line saying where everything is (and writes it to
// -ready-file), and runs until SIGINT or SIGTERM, when it stops the daemons
// by pid and removes everything it made. Exit status: 0 after a signal, 2
// for a bad option, 1 when the lab cannot be built or a daemon fails.
//
//   holvane-meshlab -holvaned build/release/daemon/cmd/holvaned/holvaned
//                   [-devices 2] [-daemons B] [-connect] [-disable-ice] [-audio] [-keyring]
//                   [-nat open,endpoint-independent,endpoint-dependent,...]
//                   [-nat-a open|endpoint-independent|endpoint-dependent]
//                   [-nat-b ...] [-updates run/updates] [-seed lobby.json] [-voice B]
//                   [-ready-file run/lab.json] [-env-file run/lab.env]
//                   [-log run/events.jsonl] [-commands]
//
// The lab has -devices sides, named A, B, ... Z, AA, AB, ...; -daemons
// names the sides whose daemon the lab runs: letters run together ("AB"),
// names separated by commas ("A,C,AB"), or "all". -nat gives each side's
// NAT in order, its last entry standing for the sides after it (-nat
// endpoint-independent puts every side behind one); -nat-a and -nat-b then
// set A's and B's alone.
//
// The line:
//   {"control_url":"https://198.51.100.1:41234","ca_file":"/tmp/.../ca.pem",
//    "service_url":"https://198.51.100.1:41236",
//    "network":"N1","relay_url":"https://198.51.100.1:41235/derp",
//    "update_url":"https://198.51.100.1:41237/downloads",
//    "sides":{"A":{"ns":"mlA1234","address":"198.51.100.10","user":"user-1",
//                  "token":"...","state_dir":"...","socket":"...",
//                  "ipc_key":"...","daemon":false,"pid":0,"ip4":"",
//                  "audio":{"home":"","runtime_dir":"","pulse_server":""},
//                  "keyring":{"home":"","bus":""}},
//             "B":{...,"daemon":true,"pid":4321,"ip4":"198.18.0.2"}}}
// -env-file gets the same as shell variables, one per line, for scripts to
// source: MESHLAB_CONTROL_URL, MESHLAB_CA_FILE, MESHLAB_SERVICE_URL, MESHLAB_NETWORK,
// MESHLAB_RELAY_URL, MESHLAB_UPDATE_URL, and per side (A, B, ...) MESHLAB_A_NS, MESHLAB_A_ADDRESS,
// MESHLAB_A_USER, MESHLAB_A_TOKEN, MESHLAB_A_STATE_DIR, MESHLAB_A_SOCKET,
// MESHLAB_A_IPC_KEY, MESHLAB_A_DAEMON (true or false), MESHLAB_A_PID (0
// without a lab daemon), MESHLAB_A_IP4,
// MESHLAB_A_AUDIO_HOME, MESHLAB_A_AUDIO_RUNTIME_DIR and
// MESHLAB_A_AUDIO_PULSE_SERVER (empty without -audio), MESHLAB_A_KEYRING_HOME
// and MESHLAB_A_KEYRING_BUS (the Secret Service's session bus address,
// empty without -keyring).
// -seed names a stand-in script (holvane-standin's form) whose users and
// lobbies the stand-ins start with beside the lab's own, every side's user
// a member of its lobbies (MeshLab::Options::seed). -voice (sides as for
// -daemons, each one of them, with -connect and -audio) has those daemons
// join voice in the lab's network once connected, their tone heard, with
// their users present in the seeded voice room whose "vpn_namespace" is
// that network (MeshLab::JoinVoiceRoom).
// With -updates the stand-ins also run the desktop application's update
// server, serving the plain files of that folder under /downloads/ (read at
// each request, so they may be written once update_url is known); without
// it update_url is empty.
// A side without a daemon is for a daemon of the caller's own: run it with
// `ip netns exec <ns>`, SSL_CERT_FILE=<ca_file>, HOLVANE_DAEMON_JWT=<token>
// and -control-url <control_url>, and with -audio HOME, XDG_RUNTIME_DIR and
// PULSE_SERVER from its audio members.
//
// With -commands the lab also takes commands on standard input, one a line,
// after the ready line, and answers each with one JSON line on standard
// output once it is done:
//   stop A     the side's daemon gets SIGTERM and is waited for (any side
//              by its name: stop C, stop AB)
//              -> {"command":"stop A","ok":true,"status":0}
//   start A    the side's daemon starts again on its folder (its state,
//              socket and IPC key kept), not connected, and serves
//              -> {"command":"start A","ok":true}
// A command that fails answers {"command":...,"ok":false,"error":"..."}.
// The end of standard input stops the lab as SIGTERM does, so that a lab
// whose caller has gone (its end of the pipe closed) does not outlive it.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/private_file.h"
#include "testsupport/mesh_lab.h"
#include "testsupport/stop_signals.h"

namespace {

using holvane::testsupport::MeshLab;
using holvane::testsupport::Nat;

// The NAT lab gives device i the public address 198.51.100.(10+i) and,
// behind a NAT, the subnet 10.0.(i+1).0/24: room for this many.
constexpr int64_t kMaxDevices = 200;

int fail(int status, const std::string& text) {
  std::cerr << "holvane-meshlab: " << text << "\n";
  return status;
}

// One "NAME='value'" line per member (nested objects by their key path,
// the sides by their letter alone), quoted for the shell.
void envLines(const nlohmann::ordered_json& j, const std::string& prefix, std::string& out) {
  for (const auto& [k, v] : j.items()) {
    std::string name = k == "sides" ? prefix : prefix + "_" + k;
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (v.is_object()) {
      envLines(v, name, out);
      continue;
    }
    std::string value = v.is_string() ? v.get<std::string>() : v.dump();
    std::string quoted;
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += name + "='" + quoted + "'\n";
  }
}

std::optional<Nat> natNamed(const std::string& word) {
  for (Nat n : {Nat::kOpen, Nat::kEndpointIndependent, Nat::kEndpointDependent}) {
    if (holvane::testsupport::NatName(n) == word) return n;
  }
  return std::nullopt;
}

// One NAT per device from "-nat": the words in order, the last one for
// the devices after it.
std::optional<std::vector<Nat>> natsNamed(const std::string& list, size_t devices) {
  std::vector<Nat> out;
  for (size_t at = 0; at <= list.size();) {
    size_t end = std::min(list.find(',', at), list.size());
    auto nat = natNamed(list.substr(at, end - at));
    if (!nat) return std::nullopt;
    out.push_back(*nat);
    at = end + 1;
  }
  if (out.size() > devices) return std::nullopt;
  out.resize(devices, out.back());
  return out;
}

void writeLine(const nlohmann::ordered_json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The sides of -daemons: "AB" (letters), "A,C,AB" (names) or "all".
std::optional<std::vector<MeshLab::Side>> sidesNamed(const std::string& text, size_t devices) {
  std::vector<MeshLab::Side> out;
  if (text == "all") {
    for (MeshLab::Side side = 0; side < devices; side++) out.push_back(side);
    return out;
  }
  std::vector<std::string> names;
  if (text.find(',') != std::string::npos) {
    for (size_t at = 0; at <= text.size();) {
      size_t end = std::min(text.find(',', at), text.size());
      names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  } else {
    for (char c : text) names.emplace_back(1, c);
  }
  for (const auto& name : names) {
    auto side = MeshLab::SideNamed(name);
    if (!side || *side >= devices) return std::nullopt;
    out.push_back(*side);
  }
  return out;
}

// One line of -commands: "stop A" or "start B".
nlohmann::ordered_json runCommand(MeshLab& lab, const std::string& line) {
  nlohmann::ordered_json answer = {{"command", line}, {"ok", false}};
  auto space = line.find(' ');
  std::string verb = line.substr(0, space), which = space == std::string::npos ? "" : line.substr(space + 1);
  auto named = MeshLab::SideNamed(which);
  if (!named || *named >= lab.Devices()) {
    answer["error"] = "a command names a side of the lab (A to " + MeshLab::Name(lab.Devices() - 1) + ")";
    return answer;
  }
  MeshLab::Side side = *named;
  if (verb == "stop") {
    if (lab.Daemon(side) == nullptr) {
      answer["error"] = "no daemon was started on " + which;
      return answer;
    }
    auto status = lab.StopDaemon(side);
    if (!status) {
      answer["error"] = "the daemon on " + which + " did not end";
      return answer;
    }
    answer["ok"] = true;
    answer["status"] = *status;
    return answer;
  }
  if (verb == "start") {
    if (auto s = lab.StartDaemon(side); !s) {
      answer["error"] = s.error().Text();
      return answer;
    }
    answer["ok"] = true;
    return answer;
  }
  answer["error"] = "unknown command " + verb + " (stop, start)";
  return answer;
}

// Runs the commands of standard input until it ends or SIGINT or SIGTERM
// arrives; the signals are read from a descriptor, so that one wait takes
// both.
int serveCommands(MeshLab& lab, const sigset_t& stop) {
  int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) return fail(1, std::string("signalfd: ") + std::strerror(errno));
  std::string pending;
  pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(1, std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the caller has gone
    pending.append(buf, static_cast<size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) writeLine(runCommand(lab, line));
    }
  }
  ::close(signals);
  return 0;
}

int run(int argc, char** argv) {
  sigset_t stop = holvane::testsupport::BlockStopSignals();

  std::string holvaned, daemons, nats, natA, natB, updates, seed, voice, readyFile, envFile, eventLog;
  bool connect = false, disableICE = false, audio = false, keyring = false, commands = false;
  int64_t devices = 2;
  holvane::FlagSet flags("holvane-meshlab");
  flags.String("holvaned", &holvaned, "", "the daemon program (required with -daemons)");
  flags.Int("devices", &devices, 2, "the lab's devices (sides A, B, C, ...)", 1, kMaxDevices);
  flags.String("daemons", &daemons, "",
               "the sides whose daemon the lab runs: letters (AB), names with commas (A,C,AB) or all");
  flags.Bool("connect", &connect, false, "connect the lab's daemons and enter the network");
  flags.Bool("disable-ice", &disableICE, false, "start the daemons with -disable-ice");
  flags.Bool("audio", &audio, false, "a PulseAudio server per side, with a tone as its microphone");
  flags.Bool("keyring", &keyring, false, "a Secret Service per side (gnome-keyring on a session bus of its own)");
  flags.String("nat", &nats, "open",
               "what stands in front of each side, in order, with commas (open, endpoint-independent, "
               "endpoint-dependent); the last for the sides after it");
  flags.String("nat-a", &natA, "", "what stands in front of A, in place of its -nat entry");
  flags.String("nat-b", &natB, "", "what stands in front of B, in place of its -nat entry");
  flags.String("updates", &updates, "", "run the update server, serving this folder under /downloads/");
  flags.String("seed", &seed, "", "a stand-in script whose users and lobbies the stand-ins start with too");
  flags.String("voice", &voice, "",
               "the sides (of -daemons) that join voice in the network and the seeded voice room on it");
  flags.String("ready-file", &readyFile, "", "where to write the line printed once the lab is up");
  flags.String("env-file", &envFile, "", "where to write the same as shell variables");
  flags.String("log", &eventLog, "", "the stand-ins' event log (holvane-standin's -log form)");
  flags.Bool("commands", &commands, false, "take commands on standard input (stop A, start A, ...), one a line");
  flags.ParseOrExit(argc, argv);

  MeshLab::Options o;
  o.holvaned = holvaned;
  o.eventLog = eventLog;
  auto rows = natsNamed(nats, static_cast<size_t>(devices));
  if (!rows) return fail(2, "unknown NAT kind in -nat " + nats);
  o.nats = *rows;
  for (auto [side, word] : {std::pair{MeshLab::kA, natA}, std::pair{MeshLab::kB, natB}}) {
    if (word.empty() || side >= o.nats.size()) continue;
    auto nat = natNamed(word);
    if (!nat) return fail(2, "unknown NAT kind " + word);
    o.nats[side] = *nat;
  }
  o.audio = audio;
  o.keyring = keyring;
  if (disableICE) o.daemonArgs.push_back("-disable-ice");
  if (!updates.empty()) o.editScript = [&](holvane::testsupport::Script& s) { s.Updates.Root = updates; };
  auto run = sidesNamed(daemons, o.nats.size());
  if (!run) return fail(2, "-daemons names sides A to " + MeshLab::Name(o.nats.size() - 1) + ", or all");
  if (!run->empty() && holvaned.empty()) return fail(2, "-holvaned is required with -daemons");
  std::vector<MeshLab::Side> inVoice;
  if (!voice.empty()) {
    auto sides = sidesNamed(voice, o.nats.size());
    if (!sides) return fail(2, "-voice names sides A to " + MeshLab::Name(o.nats.size() - 1) + ", or all");
    for (auto side : *sides) {
      if (std::find(run->begin(), run->end(), side) == run->end()) {
        return fail(2, "-voice names " + MeshLab::Name(side) + ", whose daemon -daemons does not run");
      }
    }
    if (!connect || !audio) return fail(2, "-voice needs -connect and -audio");
    inVoice = *sides;
  }
  if (!seed.empty()) {
    auto text = holvane::ReadWholeFile(seed);
    if (!text) return fail(2, "-seed: " + text.error().Text());
    auto script = holvane::testsupport::ParseScript(*text);
    if (!script) return fail(2, "-seed " + seed + ": " + script.error().Text());
    o.seed = std::move(*script);
  }

  auto lab = MeshLab::Build(o);
  if (!lab) return fail(1, lab.error().Text());
  if (auto s = (*lab)->StartAll(*run); !s) return fail(1, s.error().Text());
  if (connect) {
    if (auto c = (*lab)->ConnectAll(*run); !c) return fail(1, c.error().Text());
  }
  for (auto side : inVoice) {
    if (auto v = (*lab)->JoinVoiceRoom(side); !v)
      return fail(1, "voice on " + MeshLab::Name(side) + ": " + v.error().Text());
  }

  nlohmann::ordered_json ready = {{"control_url", (*lab)->ControlURL()},
                                  {"ca_file", (*lab)->CAFile()},
                                  {"service_url", (*lab)->ServiceURL()},
                                  {"network", MeshLab::kNetwork},
                                  {"relay_url", (*lab)->Relay().URL()}};
  ready["update_url"] = (*lab)->UpdateURL();
  for (auto side : (*lab)->Sides()) {
    auto* d = (*lab)->Daemon(side);
    const std::string name = MeshLab::Name(side);
    ready["sides"][name] = {
        {"ns", (*lab)->Ns(side)},
        {"address", (*lab)->Nat().peer(side).address},
        {"user", MeshLab::UserOf(side)},
        {"token", MeshLab::TokenOf(side)},
        {"state_dir", (*lab)->StateDir(side)},
        {"socket", (*lab)->Socket(side)},
        {"ipc_key", (*lab)->KeyFile(side)},
        {"daemon", d != nullptr},
        {"pid", d != nullptr ? d->Process().Pid() : 0},
        {"ip4", d != nullptr ? (*lab)->TunnelIP4(side) : ""},
        {"audio", {{"home", ""}, {"runtime_dir", ""}, {"pulse_server", ""}}},
        {"keyring", {{"home", ""}, {"bus", ""}}},
    };
    if (auto* server = (*lab)->Audio(side)) {
      auto env = server->Env();
      ready["sides"][name]["audio"] = {
          {"home", env["HOME"]}, {"runtime_dir", env["XDG_RUNTIME_DIR"]}, {"pulse_server", env["PULSE_SERVER"]}};
    }
    if (auto* vault = (*lab)->Keyring(side)) {
      auto env = vault->Env();
      ready["sides"][name]["keyring"] = {{"home", env["HOME"]}, {"bus", env["DBUS_SESSION_BUS_ADDRESS"]}};
    }
  }
  std::string line = ready.dump() + "\n";
  if (!readyFile.empty()) {
    if (auto w = holvane::ReplacePrivateFile(readyFile, line); !w) return fail(1, w.error().Text());
  }
  if (!envFile.empty()) {
    std::string env;
    envLines(ready, "MESHLAB", env);
    if (auto w = holvane::ReplacePrivateFile(envFile, env); !w) return fail(1, w.error().Text());
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  int status = 0;
  if (commands) {
    status = serveCommands(**lab, stop);
  } else {
    holvane::testsupport::WaitForStopSignal(stop);
  }
  lab->reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
