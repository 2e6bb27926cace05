#include "testsupport/pulse_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/private_file.h"

namespace holvane::testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start-up takes about 0.1 s; generous for a loaded machine.
constexpr auto kReadyLimit = 30s;

}  // namespace

Result<std::unique_ptr<PulseServer>> PulseServer::Start(const Options& options) {
  if (::access(kPulseaudioProgram, X_OK) != 0) return Failf("{} is not installed", kPulseaudioProgram);
  std::unique_ptr<PulseServer> s(new PulseServer);
  const std::string root = s->dir_.Path();
  if (root.empty()) return Fail(Error("make the server's folder"));
  std::error_code ec;
  fs::create_directories(root + "/home", ec);
  fs::create_directories(root + "/run", ec);
  if (ec) return Failf("make the server's folders: {}", ec.message());
  fs::permissions(root + "/run", fs::perms::owner_all, ec);
  const std::string socket = root + "/run/native";
  s->address_ = "unix:" + socket;

  std::string script = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n";
  for (const auto& line : options.script) script += line + "\n";
  if (auto w = WritePrivateFile(root + "/server.pa", script); !w) return Fail("write server.pa", w.error());
  std::string asoundrc;
  for (const auto& [pcm, device] : options.pcms) {
    asoundrc += "pcm." + pcm + " {\n  type pulse\n  device \"" + device + "\"\n  hint { show on description \"" + pcm +
                "\" }\n}\n";
  }
  if (auto w = WritePrivateFile(root + "/home/.asoundrc", asoundrc); !w) return Fail("write .asoundrc", w.error());

  // PulseAudio claims org.PulseAudio1 on the session bus as it starts. On
  // the caller's bus the second server of a lab finds the name taken and
  // ends, and with only a display libdbus launches a bus for that display
  // (dbus-launch), which leaves the server's process group and outlives
  // it. So the server gets a bus address where nothing listens, and no
  // display: it runs without a bus, as it does where there is none.
  auto env = s->Env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root + "/no-session-bus";
  env["DISPLAY"] = "";
  s->server_ = std::make_unique<ChildProcess>(
      kPulseaudioProgram,
      std::vector<std::string>{"-n", "-F", root + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
                               "--disable-shm=yes", "--use-pid-file=no", "--system=no", "--log-target=stderr"},
      env);
  if (!s->server_->Started()) return Failf("start {}", kPulseaudioProgram);
  const auto end = std::chrono::steady_clock::now() + kReadyLimit;
  while (true) {
    auto listed = s->Pactl({"list", "short", "sources"});
    if (listed && listed->out.find(options.readySource) != std::string::npos) break;
    if (s->server_->Wait(0ms)) return Failf("pulseaudio ended: {}", s->Log());
    if (std::chrono::steady_clock::now() > end) return Failf("pulseaudio did not start: {}", s->Log());
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

PulseServer::~PulseServer() {
  if (server_) {
    server_->Signal(SIGTERM);
    server_->Wait();
  }
}

std::map<std::string, std::string> PulseServer::Env() const {
  return {{"HOME", dir_.Path() + "/home"}, {"XDG_RUNTIME_DIR", dir_.Path() + "/run"}, {"PULSE_SERVER", address_}};
}

std::string PulseServer::Log() { return server_ ? server_->Output() : ""; }

Result<CommandOutput> PulseServer::Pactl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--server=" + address_};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(kPactlProgram, all);
}

std::vector<int16_t> PulseServer::Record(const std::string& source,
                                         const std::function<bool(const std::vector<int16_t>&)>& enough,
                                         std::chrono::milliseconds limit) {
  ChildProcess rec(kParecProgram, {"--server=" + address_, "--device=" + source, "--raw", "--format=s16le",
                                   "--rate=48000", "--channels=1", "--latency-msec=20"});
  std::vector<int16_t> samples;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    std::string raw = rec.Stdout();
    samples.resize(raw.size() / sizeof(int16_t));
    if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(int16_t));
    if (enough(samples)) break;
  }
  rec.Signal(SIGTERM);
  rec.Wait();
  return samples;
}

}  // namespace holvane::testsupport
