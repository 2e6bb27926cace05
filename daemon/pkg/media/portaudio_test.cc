// The sound card path through PortAudio, against a PulseAudio server that
// the test starts with its own HOME and runtime folder: null sinks give
// paced playback devices whose monitors capture what was played, and a
// sine source gives a capture device with a 440 Hz tone. ALSA's pulse
// plugin makes each of them a named PortAudio device (~/.asoundrc).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <thread>

#include "media/device_id.h"
#include "media/device_portaudio.h"
#include "media/engine.h"
#include "media/level.h"
#include "media/testing_engine.h"
#include "testsupport/pulse_server.h"

// ALSA unloads the plugins it probed (and their libraries) when PortAudio
// ends, which leaves the leak checker unable to name the libraries behind
// their leaks at exit. Kept loaded, those leaks match the suppressions of
// system libraries. Test binary only.
extern "C" int dlclose(void*) { return 0; }

namespace holvane::media {
namespace {

using namespace std::chrono_literals;
using testing::IsTone;
using testing::ToneShare;
using testsupport::PulseServer;

// The sound server's sinks and sources as ALSA devices: PCM name, and the
// sink or source it opens.
const std::vector<std::pair<std::string, std::string>> kPcms = {
    {"holvane_tone", "tone"},
    {"holvane_out_a", "out_a"},
    {"holvane_out_b", "out_b"},
    {"holvane_out_b_monitor", "out_b.monitor"},
};

// Two playback sinks, a quiet one whose monitor is the default capture
// device, and a 440 Hz microphone.
PulseServer::Options soundServer() {
  PulseServer::Options o;
  o.script = {"load-module module-null-sink sink_name=out_a rate=48000 channels=1",
              "load-module module-null-sink sink_name=out_b rate=48000 channels=1",
              "load-module module-null-sink sink_name=quiet rate=48000 channels=1",
              "load-module module-sine-source source_name=tone rate=48000 frequency=440",
              "set-default-sink out_a",
              "set-default-source quiet.monitor"};
  o.pcms = kPcms;
  o.readySource = "tone";
  return o;
}

std::string idOf(const std::string& pcm) { return DeviceIDText(DeviceIDFor("ALSA", pcm)); }

class PortAudio : public ::testing::Test {
 protected:
  // One sound server for the test process; PortAudio finds it through
  // the process's environment.
  static void SetUpTestSuite() {
    installed_ = ::access(testsupport::kPulseaudioProgram, X_OK) == 0;
    if (!installed_) return;
    auto started = PulseServer::Start(soundServer());
    if (!started) {
      startError_ = started.error().Text();
      return;
    }
    server_ = std::move(*started);
    for (const auto& [name, value] : server_->Env()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!installed_) GTEST_SKIP() << "no pulseaudio";
    ASSERT_NE(server_, nullptr) << startError_;
  }

  // Frames from a device's capture queue until `want` holds for one.
  static bool captureUntil(Device& dev, const std::function<bool(const Frame&)>& want, Duration limit = 30s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    CancelOnExit cancelOnExit(cancel);
    auto q = dev.Capture();
    while (auto f = q->Pop(ctx)) {
      if (want(*f)) return true;
    }
    return false;
  }

  // Engine A (capturing as `ca` says) and engine B (playing to out_b),
  // linked with each other over loopback, with the monitor of B's sink
  // already listening (silent until B plays).
  struct Linked {
    std::unique_ptr<Device> monitor;
    std::shared_ptr<Engine> a, b;
  };
  static Linked startLinked(Config ca) {
    Linked l;
    auto pair = testing::BindLoopbackPair();
    auto keysA = wg::GenerateKeyPair().value();
    auto keysB = wg::GenerateKeyPair().value();
    ca.SelfKey = keysA.Private;
    ca.VPN4 = pair.A;
    ca.Conn = pair.ConnA;
    Config cb;
    cb.SelfKey = keysB.Private;
    cb.VPN4 = pair.B;
    cb.Conn = pair.ConnB;
    cb.Devices = {"", idOf("holvane_out_b")};  // captures the quiet default
    auto monitor = NewPortAudioDevice({idOf("holvane_out_b_monitor"), idOf("holvane_out_a")});
    EXPECT_TRUE(monitor.has_value()) << monitor.error().Text();
    if (!monitor) return l;
    l.monitor = std::move(*monitor);
    EXPECT_TRUE(captureUntil(*l.monitor, [](const Frame& f) { return !IsTone(f); }));
    auto a = Start(ca);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    auto b = Start(cb);
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    if (!a || !b) return l;
    l.a = *a;
    l.b = *b;
    l.a->UpdatePeers({{keysB.Public, pair.B}});
    l.b->UpdatePeers({{keysA.Public, pair.A}});
    return l;
  }

  static inline bool installed_ = false;
  static inline std::unique_ptr<PulseServer> server_;
  static inline std::string startError_;
};

TEST_F(PortAudio, ListsDevicesWithStableIds) {
  auto list = AudioDevices();
  ASSERT_TRUE(list.Supported);
  auto names = [](const std::vector<AudioDeviceInfo>& l) {
    std::map<std::string, AudioDeviceInfo> m;
    for (const auto& d : l) m[d.Name] = d;
    return m;
  };
  auto capture = names(list.Capture);
  auto playback = names(list.Playback);
  for (const auto& [pcm, device] : kPcms) {
    ASSERT_TRUE(capture.contains(pcm)) << pcm;
    EXPECT_EQ(capture[pcm].ID, idOf(pcm));
    ASSERT_TRUE(playback.contains(pcm)) << pcm;
  }
  EXPECT_TRUE(capture.contains("default"));
  EXPECT_EQ(std::count_if(list.Capture.begin(), list.Capture.end(), [](auto& d) { return d.IsDefault; }), 1);
  EXPECT_EQ(std::count_if(list.Playback.begin(), list.Playback.end(), [](auto& d) { return d.IsDefault; }), 1);

  // The same ids on the next listing.
  auto again = AudioDevices();
  ASSERT_EQ(again.Capture.size(), list.Capture.size());
  for (size_t i = 0; i < list.Capture.size(); i++) EXPECT_EQ(again.Capture[i].ID, list.Capture[i].ID);
}

TEST_F(PortAudio, OpensTheSelectedCaptureDevice) {
  auto dev = NewPortAudioDevice({idOf("holvane_tone"), idOf("holvane_out_a")});
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_TRUE(captureUntil(**dev, IsTone)) << "no 440 Hz tone from the sine source";
  ASSERT_TRUE((*dev)->Close().has_value());
  ASSERT_TRUE((*dev)->Close().has_value());

  // An id that names no device opens the default: the quiet monitor.
  auto fallback = NewPortAudioDevice({"00ff00", "00ff00"});
  ASSERT_TRUE(fallback.has_value()) << fallback.error().Text();
  EXPECT_TRUE(captureUntil(**fallback, [](const Frame& f) { return f.size() == kFrameSamples && PcmDBFS(f) <= -100; }));
}

// A tone captured by engine A's sound card is played by engine B's: the
// monitor of B's playback sink hears it.
TEST_F(PortAudio, ToneCapturedAtAIsPlayedAtB) {
  Config ca;
  ca.Devices = {idOf("holvane_tone"), idOf("holvane_out_a")};
  auto l = startLinked(ca);
  ASSERT_TRUE(l.a && l.b);

  EXPECT_TRUE(captureUntil(*l.monitor, IsTone)) << "B's sink never played the tone";
  auto s = l.b->Status();
  ASSERT_EQ(s.Participants.size(), 1u);
  EXPECT_GT(s.Participants[0].PacketsRx, 0u);
  EXPECT_TRUE(s.Participants[0].Secure);
  EXPECT_EQ(s.Codec, "opus");
  l.a->Stop();
  l.b->Stop();
  l.monitor->Close();
}

// A frame of a sine at `hz`, continuing the phase of frame `index`.
Frame sine(double hz, uint64_t index) {
  Frame f(kFrameSamples);
  for (size_t i = 0; i < f.size(); i++) {
    const double t = static_cast<double>(index * kFrameSamples + i) / kSampleRate;
    f[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * t));
  }
  return f;
}

// A talk spurt that ends without a hangover (the frames after it are not
// sent): B's sink plays all of it at once, its last 40 ms included, and
// nothing of it at the start of the next spurt. Checked by the energy of
// B's sink monitor in 10 ms windows.
TEST_F(PortAudio, EndOfATalkSpurtIsPlayedAtOnce) {
  auto capture = std::make_shared<FrameQueue>(8);
  Config ca;
  ca.CaptureSource = capture;
  // Voice activity with no hangover to speak of: the first silent frame
  // after the tone ends the spurt.
  ca.InputMode = kModeVoiceActivity;
  ca.VADThreshold = -45;
  ca.VADHangover = std::chrono::nanoseconds(1);
  auto l = startLinked(ca);
  ASSERT_TRUE(l.a && l.b);

  // 200 ms of silence, 500 ms of 440 Hz, 1 s of silence, 300 ms of 880 Hz,
  // 400 ms of silence, on the frame clock.
  struct Part {
    double hz;
    int frames;
  };
  const Part script[] = {{0, 10}, {440, 25}, {0, 50}, {880, 15}, {0, 20}};
  std::thread speaker([&] {
    auto at = std::chrono::steady_clock::now();
    uint64_t index = 0;
    for (const auto& part : script) {
      for (int i = 0; i < part.frames; i++, index++) {
        std::this_thread::sleep_until(at);
        at += std::chrono::milliseconds(kFrameMillis);
        // A capture loop held up on a loaded machine finds the frames
        // waiting, late but none lost.
        const Frame f = part.hz == 0 ? Frame(kFrameSamples, 0) : sine(part.hz, index);
        while (!capture->TryPush(f)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  // What B's sink plays, sample by sample, until the 880 Hz spurt is over.
  std::vector<int16_t> heard;
  int quietAfter880 = 0;
  bool saw880 = false;
  EXPECT_TRUE(captureUntil(
      *l.monitor,
      [&](const Frame& f) {
        heard.insert(heard.end(), f.begin(), f.end());
        if (PcmDBFS(f) > -50 && ToneShare(f, 880) > 0.5) saw880 = true;
        if (saw880 && PcmDBFS(f) < -60) quietAfter880++;
        return quietAfter880 >= 10;
      },
      20s));
  speaker.join();
  l.a->Stop();
  l.b->Stop();
  l.monitor->Close();

  // 10 ms windows: which tone each one holds, if any.
  constexpr size_t kWindow = kSampleRate / 100;
  std::vector<int> kind;  // 0 quiet or mixed, 440, 880
  for (size_t off = 0; off + kWindow <= heard.size(); off += kWindow) {
    Frame w(heard.begin() + static_cast<long>(off), heard.begin() + static_cast<long>(off + kWindow));
    int k = 0;
    if (PcmDBFS(w) > -40) {
      if (ToneShare(w, 440) > 0.5) k = 440;
      if (ToneShare(w, 880) > 0.5) k = 880;
    }
    kind.push_back(k);
  }
  std::string trace;
  for (int k : kind) trace += k == 440 ? 'a' : k == 880 ? 'b' : '.';
  SCOPED_TRACE("10 ms windows (a: 440 Hz, b: 880 Hz): " + trace);
  // The spurt as heard: from its first 440 Hz window up to the long quiet
  // between the spurts (a loaded machine may leave short gaps where the
  // sink ran dry). All of its 500 ms are heard there (the edges of the
  // tone may not fill a window), the last 40 ms close to the rest.
  const size_t first = trace.find('a');
  ASSERT_NE(first, std::string::npos) << "the 440 Hz spurt was never heard";
  const size_t quiet = trace.find(std::string(30, '.'), first);
  ASSERT_NE(quiet, std::string::npos);
  std::vector<size_t> spurt;
  for (size_t i = first; i < quiet; i++) {
    if (trace[i] == 'a') spurt.push_back(i);
  }
  EXPECT_GE(spurt.size(), 48u) << "the end of the spurt was not played with it";
  ASSERT_GE(spurt.size(), 5u);
  EXPECT_LE(spurt.back() - spurt[spurt.size() - 5], 4u + 6u) << "the last 40 ms came late";
  // Nothing of it later, at the next spurt's start. The codec's own
  // look-ahead (under 10 ms) may carry over into one window at most.
  EXPECT_NE(trace.find('b', quiet), std::string::npos) << "the 880 Hz spurt was never heard";
  EXPECT_LE(std::count(trace.begin() + static_cast<long>(quiet), trace.end(), 'a'), 1);
}

}  // namespace
}  // namespace holvane::media
