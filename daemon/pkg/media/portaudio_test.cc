// The sound card path through PortAudio, against a PulseAudio server that
// the test starts with its own HOME and runtime folder: null sinks give
// paced playback devices whose monitors capture what was played, and a
// sine source gives a capture device with a 440 Hz tone. ALSA's pulse
// plugin makes each of them a named PortAudio device (~/.asoundrc).
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <thread>

#include "media/device_id.h"
#include "media/device_portaudio.h"
#include "media/engine.h"
#include "media/hooks.h"
#include "media/level.h"
#include "media/testing_engine.h"
#include "testsupport/pulse_server.h"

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
  // already listening through a sound card of its own (silent until B
  // plays) unless `monitored` is false.
  struct Linked {
    std::unique_ptr<Device> monitor;
    std::shared_ptr<Engine> a, b;
  };
  static Linked startLinked(Config ca, bool monitored = true) {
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
    if (monitored) {
      auto monitor = NewPortAudioDevice({idOf("holvane_out_b_monitor"), idOf("holvane_out_a")});
      EXPECT_TRUE(monitor.has_value()) << monitor.error().Text();
      if (!monitor) return l;
      l.monitor = std::move(*monitor);
      EXPECT_TRUE(captureUntil(*l.monitor, [](const Frame& f) { return !IsTone(f); }));
    }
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

// What the process has loaded, by name.
std::set<std::string> loadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr) static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// A voice call's sound libraries (ALSA's plugins, the sound server's
// client) stay loaded once it ends, so that the next call and the next
// listing load nothing anew: loaded again for every call, they left some
// of their memory behind each time. (They are loaded at exit too, so the
// leak checker names the libraries behind what they keep.)
TEST_F(PortAudio, VoiceCallsLeaveTheSoundLibrariesLoaded) {
  auto call = [] {
    auto dev = NewPortAudioDevice({idOf("holvane_tone"), idOf("holvane_out_a")});
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    ASSERT_TRUE((*dev)->Close().has_value());
  };
  ASSERT_NO_FATAL_FAILURE(call());
  const std::set<std::string> first = loadedObjects();
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const std::string& n) {
    return n.find("libasound_module_pcm_pulse") != std::string::npos;
  })) << "the pulse plugin went with the call";
  for (int i = 0; i < 20; i++) {
    ASSERT_NO_FATAL_FAILURE(call());
    ASSERT_TRUE(AudioDevices().Supported);
  }
  EXPECT_EQ(loadedObjects(), first);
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

// A sound card as the engine sees it, its buffers in view: every frame the
// engine hands over is counted on its way to the card.
class WatchedCard final : public Device {
 public:
  explicit WatchedCard(std::unique_ptr<SoundCard> card) : card_(std::move(card)) {}
  std::shared_ptr<FrameQueue> Capture() override { return card_->Capture(); }
  Result<void> Close() override { return card_->Close(); }
  void Playback(std::span<const int16_t> frame) override {
    handed_++;
    card_->Playback(frame);
  }
  uint64_t Handed() const { return handed_; }
  const StreamBuffers& Buffers() const { return card_->Buffers(); }

 private:
  const std::unique_ptr<SoundCard> card_;
  std::atomic<uint64_t> handed_{0};
};

// For the fixture's life, the engine that opens a sound card (B; A has a
// capture source) gets it as a WatchedCard.
class WatchedCardHooks {
 public:
  WatchedCardHooks() {
    AudioHooks h;
    h.NewDevice = [this](std::shared_ptr<FrameQueue> src,
                         const AudioSelection& sel) -> Result<std::unique_ptr<Device>> {
      if (src) return NewNullDevice(std::move(src));
      auto card = NewPortAudioDevice(sel);
      if (!card) return Fail(card.error());
      auto watched = std::make_unique<WatchedCard>(std::move(*card));
      card_ = watched.get();
      return std::unique_ptr<Device>(std::move(watched));
    };
    previous_ = SetAudioHooks(std::move(h));
  }
  ~WatchedCardHooks() { SetAudioHooks(previous_); }
  // Valid while its engine lives.
  WatchedCard* Card() const { return card_; }

 private:
  AudioHooks previous_;
  std::atomic<WatchedCard*> card_{nullptr};
};

// A talk spurt that ends without a hangover (the frames after it are not
// sent) is played at once: the whole of it, its last 40 ms included, goes
// to B's sound card while A is silent, rather than with the next spurt.
//
// What B's code does is checked where it happens: A stays silent until B
// received every frame A sent, handed each one to its sound card, and the
// card's callback took every sample (a spurt's end held back anywhere in
// that, by the jitter buffer or by the card's queue, never gets there).
// Then what B's sink played, recorded from its monitor: the 440 Hz spurt,
// and none of it within the 880 Hz one.
TEST_F(PortAudio, EndOfATalkSpurtIsPlayedAtOnce) {
  WatchedCardHooks hooks;
  auto capture = std::make_shared<FrameQueue>(8);
  Config ca;
  ca.CaptureSource = capture;
  // Voice activity with no hangover to speak of: the first silent frame
  // after the tone ends the spurt.
  ca.InputMode = kModeVoiceActivity;
  ca.VADThreshold = -45;
  ca.VADHangover = std::chrono::nanoseconds(1);
  auto l = startLinked(ca, /*monitored=*/false);
  ASSERT_TRUE(l.a && l.b);
  WatchedCard* card = hooks.Card();
  ASSERT_NE(card, nullptr);

  // Where the first spurt stands, from both engines and B's card.
  struct Progress {
    uint64_t sent = 0, received = 0, handed = 0;
    size_t queued = 0;
    bool transmitting = true;
  };
  auto progress = [&] {
    Progress p;
    const auto sa = l.a->Status();
    const auto sb = l.b->Status();
    if (sa.Participants.size() == 1) p.sent = sa.Participants[0].PacketsTx;
    if (sb.Participants.size() == 1) p.received = sb.Participants[0].PacketsRx;
    p.transmitting = sa.Transmitting;
    p.handed = card->Handed();
    p.queued = card->Buffers().QueuedPlayback();
    return p;
  };

  std::atomic<bool> listening{false};
  bool spurtPlayed = false;
  Progress atEnd;
  // On the frame clock: 200 ms of silence, 500 ms of 440 Hz and a silent
  // frame, nothing until B has played all of it, 1 s of silence, 300 ms of
  // 880 Hz, 400 ms of silence.
  std::thread speaker([&] {
    auto at = std::chrono::steady_clock::now();
    uint64_t index = 0;
    auto speak = [&](double hz, int frames) {
      for (int i = 0; i < frames; i++, index++) {
        std::this_thread::sleep_until(at);
        at += std::chrono::milliseconds(kFrameMillis);
        // A capture loop held up on a loaded machine finds the frames
        // waiting, late but none lost.
        const Frame f = hz == 0 ? Frame(kFrameSamples, 0) : sine(hz, index);
        while (!capture->TryPush(f)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    testing::WaitFor([&] { return listening.load(); });
    at = std::chrono::steady_clock::now();
    speak(0, 10);
    speak(440, 25);
    speak(0, 1);
    // A has ended the spurt once it took that silent frame and closed its
    // gate (nothing more is fed meanwhile); then nothing of it may stay
    // anywhere on B's side.
    spurtPlayed = testing::WaitFor([&] {
      const bool taken = capture->Size() == 0;  // before A's state: A took that frame
      atEnd = progress();
      return taken && !atEnd.transmitting && atEnd.received == atEnd.sent && atEnd.handed == atEnd.received &&
             atEnd.queued == 0;
    });
    at = std::chrono::steady_clock::now();
    speak(0, 50);
    speak(880, 15);
    speak(0, 20);
  });

  // What B's sink plays, in 10 ms windows, until 200 ms after the 880 Hz
  // spurt.
  constexpr size_t kWindow = kSampleRate / 100;
  std::string trace;  // a: 440 Hz, b: 880 Hz, '.': quiet or mixed
  int quietAfter880 = 0;
  server_->Record(
      "out_b.monitor",
      [&](const std::vector<int16_t>& samples) {
        listening = true;
        for (size_t off = trace.size() * kWindow; off + kWindow <= samples.size(); off += kWindow) {
          std::span<const int16_t> w(samples.data() + off, kWindow);
          char k = '.';
          if (PcmDBFS(w) > -40) {
            if (ToneShare(w, 440) > 0.5) k = 'a';
            if (ToneShare(w, 880) > 0.5) k = 'b';
          }
          trace += k;
          if (trace.find('b') != std::string::npos) quietAfter880 = k == '.' ? quietAfter880 + 1 : 0;
        }
        return quietAfter880 >= 20;
      },
      60s);
  speaker.join();
  l.a->Stop();
  l.b->Stop();

  SCOPED_TRACE("10 ms windows (a: 440 Hz, b: 880 Hz): " + trace);
  EXPECT_TRUE(spurtPlayed) << "the end of the spurt was held back: A sent " << atEnd.sent << " frames, B received "
                           << atEnd.received << ", handed " << atEnd.handed << " to its card, which still holds "
                           << atEnd.queued << " samples";
  const size_t first = trace.find('a');
  ASSERT_NE(first, std::string::npos) << "the 440 Hz spurt was never heard";
  const size_t next = trace.find('b', first);
  ASSERT_NE(next, std::string::npos) << "the 880 Hz spurt was never heard";
  // How much of it the sink played is the machine's: a card's callback
  // held up past its buffer loses samples below this code (and past the
  // 200 ms cap, counted ones in it). Shown for a failure's reading.
  SCOPED_TRACE(fmt::format("B's card dropped {} frames", card->Buffers().DroppedPlayback()));
  EXPECT_EQ(std::count(trace.begin() + static_cast<long>(next), trace.end(), 'a'), 0)
      << "the 440 Hz spurt was heard within the 880 Hz one";
}

}  // namespace
}  // namespace holvane::media
