// holvane-voice-mesh-bench: mouth-to-ear delay of voice. Tone bursts are
// played into A's microphone (the monitor of a PulseAudio null sink
// "mouth") and found by their energy there and on B's speaker (the monitor
// of B's null sink "speaker"); the delay is the time between the two
// onsets. Two real daemons in the mesh lab over the relay, beside the same
// engines in this process on loopback voice sockets, each on its own
// PulseAudio server as the daemons are. Reports mean and p95 per path,
// and the shares: the tunnel (what the mesh adds to loopback), the jitter
// buffer's depth, and PulseAudio with the codec (the rest of loopback).
// Measures only; it never judges the figures.
//
//   holvane-voice-mesh-bench -holvaned path/to/holvaned [-bursts 20]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/flags.h"
#include "media/constants.h"
#include "media/device_id.h"
#include "media/engine.h"
#include "media/udp.h"
#include "testsupport/mesh_lab.h"
#include "testsupport/programs.h"
#include "testsupport/pulse_server.h"
#include "testsupport/test_ca.h"
#include "tunnel_measure.h"
#include "wg/keypair.h"

extern char** environ;

using namespace holvane;
using testsupport::MeshLab;
using testsupport::PulseServer;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
// A burst of 440 Hz for 200 ms, then 600 ms of silence: long enough for
// the jitter buffer and the devices to fall quiet between bursts.
constexpr int kToneMs = 200;
constexpr int kGapMs = 600;
// An onset: the first 1 ms window above this level after a quiet stretch.
constexpr double kOnsetDBFS = -30;
constexpr int kWindow = kRate / 1000;
constexpr int kQuietWindows = 100;

// A recording of one source through parec, with the arrival time of every
// chunk, so that a sample's time is its chunk's arrival less the samples
// that follow it in the chunk (the same constant delay on both streams).
class Recording {
 public:
  Recording(const std::string& server, const std::string& source) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> argv = {
        testsupport::kParecProgram, "--server=" + server, "--device=" + source, "--raw",
        "--format=s16le",           "--rate=48000",       "--channels=1",       "--latency-msec=5"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  ~Recording() { Stop(); }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The arrival time of each onset found.
  std::vector<SteadyClock::time_point> Onsets() {
    std::lock_guard lk(mu_);
    std::vector<SteadyClock::time_point> out;
    int quiet = 0;
    for (size_t w = 0; (w + 1) * kWindow <= samples_.size(); ++w) {
      double sum = 0;
      for (size_t i = w * kWindow; i < (w + 1) * kWindow; ++i) sum += double(samples_[i]) * samples_[i];
      double dbfs = 10 * std::log10(sum / kWindow / (32768.0 * 32768.0) + 1e-12);
      if (dbfs < kOnsetDBFS) {
        ++quiet;
        continue;
      }
      if (quiet >= kQuietWindows) out.push_back(timeOf(w * kWindow));
      quiet = 0;
    }
    return out;
  }

 private:
  void read() {
    std::vector<char> buf(4096);
    std::string pending;
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) return;
      auto now = SteadyClock::now();
      pending.append(buf.data(), static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      size_t whole = pending.size() / 2;
      for (size_t i = 0; i < whole; ++i) {
        samples_.push_back(static_cast<int16_t>(static_cast<uint8_t>(pending[2 * i]) |
                                                (static_cast<uint8_t>(pending[2 * i + 1]) << 8)));
      }
      pending.erase(0, whole * 2);
      chunks_.push_back({samples_.size(), now});
    }
  }
  // mu_ held.
  SteadyClock::time_point timeOf(size_t sample) {
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), sample + 1,
                               [](const auto& c, size_t s) { return c.first < s; });
    if (it == chunks_.end()) return SteadyClock::time_point();
    auto after = std::chrono::duration<double>(static_cast<double>(it->first - sample) / kRate);
    return it->second - std::chrono::duration_cast<SteadyClock::duration>(after);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<int16_t> samples_;
  std::vector<std::pair<size_t, SteadyClock::time_point>> chunks_;  // samples so far, arrival
};

// Plays the bursts into `sink` through pacat, in real time.
void playBursts(PulseServer& server, const std::string& sink, int bursts) {
  testsupport::ChildProcess play("/usr/bin/pacat",
                                 {"--server=" + server.Address(), "--device=" + sink, "--raw", "--format=s16le",
                                  "--rate=48000", "--channels=1", "--latency-msec=5"},
                                 {}, testsupport::Stdin::kPipe);
  std::string silence(static_cast<size_t>(kRate / 1000 * kGapMs * 2), '\0');
  std::string tone;
  for (int i = 0; i < kRate / 1000 * kToneMs; ++i) {
    auto s = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / kRate));
    tone += static_cast<char>(s & 0xff);
    tone += static_cast<char>((s >> 8) & 0xff);
  }
  play.Write(silence);
  for (int b = 0; b < bursts; ++b) {
    play.Write(tone);
    play.Write(silence);
  }
  play.CloseStdin();
  play.Wait(std::chrono::seconds(120));
}

// The delay of each burst heard at `ear` after it was played at `mouth`.
std::vector<double> delays(Recording& mouth, Recording& ear) {
  auto spoken = mouth.Onsets(), heard = ear.Onsets();
  std::vector<double> out;
  for (auto t : spoken) {
    auto it = std::find_if(heard.begin(), heard.end(), [&](auto h) { return h > t; });
    if (it == heard.end()) break;
    double ms = std::chrono::duration<double, std::milli>(*it - t).count();
    if (ms < kToneMs + kGapMs) out.push_back(ms);
  }
  return out;
}

struct Figures {
  double mean = -1, p95 = -1;
  size_t n = 0;
};

Figures figures(std::vector<double> v) {
  Figures f;
  f.n = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  f.mean = sum / static_cast<double>(v.size());
  f.p95 = v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size())) - 1))];
  return f;
}

PulseServer::Options soundServer() {
  PulseServer::Options o;
  o.script = {"load-module module-null-sink sink_name=mouth rate=48000 channels=1",
              "load-module module-null-sink sink_name=speaker rate=48000 channels=1", "set-default-sink speaker",
              "set-default-source mouth.monitor"};
  o.pcms = {{"holvane_mouth_monitor", "mouth.monitor"}, {"holvane_speaker", "speaker"}};
  o.readySource = "mouth.monitor";
  return o;
}

std::string idOf(const std::string& pcm) { return media::DeviceIDText(media::DeviceIDFor("ALSA", pcm)); }

// Two engines in this process on loopback voice sockets, both on one sound
// server of this process (PortAudio reads the server from the environment
// when a device opens).
Result<std::vector<double>> loopback(int bursts) {
  auto a = PulseServer::Start(soundServer());
  if (!a) return Fail("pulseaudio", a.error());
  IpAddr ipA = IpAddr::V4(127, 0, 0, 2), ipB = IpAddr::V4(127, 0, 0, 3);
  auto connA = media::BindVoiceUDP(ipA);
  auto connB = media::BindVoiceUDP(ipB);
  if (!connA || !connB) return Fail(Error("loopback voice sockets 127.0.0.2 and .3 are taken"));
  for (const auto& [k, v] : (*a)->Env()) ::setenv(k.c_str(), v.c_str(), 1);
  auto keysA = wg::GenerateKeyPair().value(), keysB = wg::GenerateKeyPair().value();
  media::Config ca, cb;
  ca.SelfKey = keysA.Private;
  ca.VPN4 = ipA;
  ca.Conn = *connA;
  ca.Devices = {idOf("holvane_mouth_monitor"), idOf("holvane_speaker")};
  ca.InputMode = std::string(media::kModeOpenMic);
  cb = ca;
  cb.SelfKey = keysB.Private;
  cb.VPN4 = ipB;
  cb.Conn = *connB;
  auto ea = media::Start(ca);
  if (!ea) return Fail("start A", ea.error());
  auto eb = media::Start(cb);
  if (!eb) return Fail("start B", eb.error());
  (*ea)->UpdatePeers({{keysB.Public, ipB}});
  (*eb)->UpdatePeers({{keysA.Public, ipA}});
  // B hears the same microphone: muted, so that only A is heard.
  (*eb)->SetMute(true);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // A's mouth and B's speaker are on one server here.
  Recording mouth((*a)->Address(), "mouth.monitor"), ear((*a)->Address(), "speaker.monitor");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  playBursts(**a, "mouth", bursts);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  mouth.Stop();
  ear.Stop();
  (*ea)->Stop();
  (*eb)->Stop();
  return delays(mouth, ear);
}

// The two daemons over the relay, each on its own sound server.
Result<std::vector<double>> mesh(const std::string& holvaned, int bursts, double& relayRttMs) {
  MeshLab::Options o;
  o.holvaned = holvaned;
  o.daemonArgs = {"-disable-ice"};
  o.audio = true;
  auto lab = MeshLab::Build(o);
  if (!lab) return Fail(lab.error());
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    if (auto s = (*lab)->StartDaemon(side); !s) return Fail(s.error());
  }
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    if (auto c = (*lab)->Command(side, "Connect"); !c) return Fail(c.error());
  }
  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    if (auto c = (*lab)->Command(side, "EnterNetwork", {std::string("network_id=") + MeshLab::kNetwork}); !c) {
      return Fail(c.error());
    }
  }
  std::string ipB = (*lab)->TunnelIP4(MeshLab::kB);
  auto first =
      (*lab)->Exec(MeshLab::kA, testsupport::kPingProgram, {"-n", "-q", "-c", "1", "-i", "0.2", "-w", "30", ipB});
  if (!first) return Fail(Error("the daemons never reached each other"));
  relayRttMs = bench::PingRtt((*lab)->Nat().Netns(), (*lab)->Ns(MeshLab::kA), ipB);

  for (auto side : {MeshLab::kA, MeshLab::kB}) {
    std::string capture = side == MeshLab::kA ? "holvane_mouth_monitor" : "holvane_tone";
    auto d = (*lab)->Command(side, "SetAudioDevices",
                             {"capture_id=" + idOf(capture), "playback_id=" + idOf("holvane_speaker")});
    if (!d) return Fail(d.error());
    if (auto m = (*lab)->Command(side, "SetVoiceInputMode", {"mode=3"}); !m) return Fail(m.error());
    if (auto j = (*lab)->Command(side, "VoiceJoin"); !j) return Fail(j.error());
  }
  // B's microphone must stay quiet: it is muted, so only A is heard.
  if (auto m = (*lab)->Command(MeshLab::kB, "SetMute", {"muted=true"}); !m) return Fail(m.error());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  PulseServer& soundA = *(*lab)->Audio(MeshLab::kA);
  PulseServer& soundB = *(*lab)->Audio(MeshLab::kB);
  Recording mouth(soundA.Address(), "mouth.monitor"), ear(soundB.Address(), "speaker.monitor");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  playBursts(soundA, "mouth", bursts);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  mouth.Stop();
  ear.Stop();
  return delays(mouth, ear);
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("holvane-voice-mesh-bench");
  std::string holvaned;
  int64_t bursts = 20;
  flags.String("holvaned", &holvaned, "", "the daemon program (required)");
  flags.Int("bursts", &bursts, 20, "tone bursts per path", 3, 200);
  flags.ParseOrExit(argc, argv);
  if (holvaned.empty()) {
    std::puts("voice mesh bench: -holvaned is required");
    return 2;
  }
  if (!testsupport::HaveRoot()) {
    std::puts("voice mesh bench: needs root");
    return 1;
  }
  if (::access(testsupport::kPulseaudioProgram, X_OK) != 0) {
    std::puts("voice mesh bench: needs pulseaudio");
    return 1;
  }
  testsupport::TestCA::Shared().TrustForProcess();

  double relayRtt = -1;
  auto relayed = mesh(holvaned, static_cast<int>(bursts), relayRtt);
  if (!relayed) {
    std::printf("voice mesh bench: mesh: %s\n", relayed.error().Text().c_str());
    return 1;
  }
  auto local = loopback(static_cast<int>(bursts));
  if (!local) {
    std::printf("voice mesh bench: loopback: %s\n", local.error().Text().c_str());
    return 1;
  }
  Figures m = figures(*relayed), l = figures(*local);
  std::printf("mouth-to-ear, tone onset at A's microphone to onset at B's speaker (%lld bursts):\n",
              static_cast<long long>(bursts));
  std::printf("  mesh over the relay: mean %.1f ms, p95 %.1f ms (%zu heard)\n", m.mean, m.p95, m.n);
  std::printf("  engines on loopback: mean %.1f ms, p95 %.1f ms (%zu heard)\n", l.mean, l.p95, l.n);
  std::printf("  over the direct path: not measured (the direct path is not yet taken into use)\n");
  const double jitterMs = media::kDefaultJitterDepth * 20.0;
  std::printf(
      "shares of the mesh's mean: tunnel %.1f ms (mesh less loopback; relayed ping rtt/2 %.1f ms),"
      " jitter buffer depth %.0f ms (%d frames), PulseAudio buffers and codec %.1f ms (loopback less"
      " jitter depth)\n",
      m.mean - l.mean, relayRtt / 2, jitterMs, media::kDefaultJitterDepth, l.mean - jitterMs);
  return 0;
}
