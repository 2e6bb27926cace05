// Measures, per 20 ms frame, the CPU cost of the engine's send step
// (encode + seal + assemble) and receive step (parse + open + decode +
// jitter buffer), and the one-way delay between two engines on loopback
// from the capture callback to the playback buffer.
//
//   holvane-voice-bench [frames]     (default 500, that is 10 s of sound)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio_buffers.h"
#include "media/datagram.h"
#include "media/engine.h"
#include "media/hooks.h"
#include "media/jitter.h"
#include "media/pairkey.h"
#include "media/sealer.h"

namespace holvane::media {
namespace {

using Clock = std::chrono::steady_clock;

// Counts only the calling thread's CPU time, so two readings can be subtracted only when both come
// from the same thread.
double threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Speech-like test signal: two tones with a slow envelope.
Frame voice(uint64_t frameIndex) {
  Frame f(kFrameSamples);
  for (size_t i = 0; i < f.size(); i++) {
    // The sample index runs on across frames, so the tones stay continuous at each frame boundary.
    const double t = static_cast<double>(frameIndex * kFrameSamples + i) / kSampleRate;
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    // The envelope peaks at 1.0 and the tone sum stays within 1.5, which the division takes out:
    // no sample exceeds 9000, well inside int16_t.
    f[i] =
        static_cast<int16_t>(9000 * env * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 1330 * t)) / 1.5);
  }
  return f;
}

// Runs all sends, then all receives, on one thread, keeping the datagrams in between so that each
// half is timed alone. Returns 1 without a codec or when the count of played frames is off.
int cpuCost(int frames) {
  auto codec = CurrentAudioHooks().NewDefaultCodec();
  if (!codec) return std::fprintf(stderr, "codec: %s\n", codec.error().Text().c_str()), 1;
  auto enc = (*codec)->NewEncoder().value();
  auto dec = (*codec)->NewDecoder().value();
  auto a = wg::GenerateKeyPair().value();
  auto b = wg::GenerateKeyPair().value();
  auto key = PairKey(a.Private, b.Public).value();
  // Sealer and opener share one key and the sender's SSRC, since only the direction from a to b is
  // exercised.
  auto sealer = Sealer::New(key, SsrcFor(a.Public), CounterStartNow()).value();
  auto opener = Opener::New(key, SsrcFor(a.Public)).value();
  JitterBuffer jitter;

  std::vector<Frame> input;
  // The signal is made before the first clock reading, which keeps the cost of its sines out of
  // the figures.
  for (int i = 0; i < frames; i++) input.push_back(voice(static_cast<uint64_t>(i)));
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(input.size());
  size_t bytes = 0;

  const double s0 = threadCpuMicros();
  for (int i = 0; i < frames; i++) {
    auto payload = enc->Encode(input[static_cast<size_t>(i)]).value();
    // The sequence number wraps to 0 after 65,535 frames; the timestamp steps by 960, so frame 3
    // carries 2880.
    auto header = MarshalHeader(static_cast<uint16_t>(i), static_cast<uint32_t>(i) * 960, SsrcFor(a.Public)).value();
    auto [ct, counter] = sealer.Seal(payload, header.Bytes);
    datagrams.push_back(Assemble(header.Bytes, ct, counter));
    bytes += datagrams.back().size();
  }
  const double s1 = threadCpuMicros();
  size_t played = 0;
  for (const auto& d : datagrams) {
    auto pkt = ParsePacket(d).value();
    auto plain = opener.Open(pkt.Ciphertext, pkt.Aad, pkt.Counter).value();
    auto samples = dec->Decode(plain).value();
    jitter.Push(pkt.Header.SequenceNumber, std::move(samples));
    // One pop per push imitates steady playback; a pop yields nothing while the buffer is still
    // filling.
    if (jitter.Pop().second) played++;
  }
  const double s2 = threadCpuMicros();

  std::printf("codec %s: %d frames, %.0f bytes per datagram\n", (*codec)->Name().c_str(), frames,
              static_cast<double>(bytes) / frames);
  // Microseconds per frame times 50 is microseconds per second, and 1e4 of those are one per cent:
  // 200 us a frame gives 1 %.
  std::printf("cpu per frame: encode+seal %.1f us, open+decode %.1f us (%.2f%% of one core at 50 frames/s)\n",
              (s1 - s0) / frames, (s2 - s1) / frames, ((s2 - s0) / frames) * 50 / 1e4);
  // Two pops are expected to come back empty, so 2,000 datagrams must yield exactly 1,998 frames.
  return played + 2 == datagrams.size() ? 0 : 1;
}

// The sound card stand-in: the real hand-over buffers of the PortAudio
// device, fed by a 20 ms "capture callback" thread, and a record of when
// each received frame reaches the playback buffer.
class PacedDevice final : public Device {
 public:
  std::shared_ptr<FrameQueue> Capture() override { return buffers_.Out(); }
  Result<void> Close() override {
    buffers_.Close();
    return Ok();
  }
  void Playback(std::span<const int16_t> frame) override {
    {
      // The time is taken before the hand-over, and the lock covers only the record that Played
      // copies.
      std::lock_guard lk(mu_);
      played_.push_back(Clock::now());
    }
    buffers_.Playback(frame);
    // Drain as a playback callback would, so the buffer never fills.
    std::vector<int16_t> out(frame.size());
    buffers_.OnPlayback(out.data(), out.size());
  }
  void CaptureCallback(const Frame& f) { buffers_.OnCapture(f.data(), f.size()); }
  std::vector<Clock::time_point> Played() {
    std::lock_guard lk(mu_);
    return played_;
  }

 private:
  StreamBuffers buffers_;
  std::mutex mu_;
  std::vector<Clock::time_point> played_;
};

// Only the first engine is fed sound; the second one's device supplies the arrival times. The run
// takes real time, one frame interval per frame.
int oneWayDelay(int frames) {
  std::vector<PacedDevice*> devices;
  AudioHooks hooks;
  // The engine gets ownership and the list keeps a bare pointer, valid only while that device
  // lives. The list's order is the order in which devices are made.
  hooks.NewDevice = [&](std::shared_ptr<FrameQueue>, const AudioSelection&) -> Result<std::unique_ptr<Device>> {
    auto d = std::make_unique<PacedDevice>();
    devices.push_back(d.get());
    return std::unique_ptr<Device>(std::move(d));
  };
  SetAudioHooks(hooks);

  // Two loopback addresses whose voice port is free.
  std::shared_ptr<PacketConn> connA, connB;
  IpAddr addrA, addrB;
  for (unsigned n = 0; n < 256 && !connB; n++) {
    addrA = IpAddr::V4(127, 0, static_cast<uint8_t>(n), 2);
    addrB = IpAddr::V4(127, 0, static_cast<uint8_t>(n), 3);
    auto a = BindVoiceUDP(addrA);
    auto b = BindVoiceUDP(addrB);
    if (a && b) connA = *a, connB = *b;
  }
  if (!connB) return std::fprintf(stderr, "no free loopback address pair\n"), 1;

  auto ka = wg::GenerateKeyPair().value();
  auto kb = wg::GenerateKeyPair().value();
  Config ca;
  ca.SelfKey = ka.Private;
  ca.VPN4 = addrA;
  ca.Conn = connA;
  Config cb;
  cb.SelfKey = kb.Private;
  cb.VPN4 = addrB;
  cb.Conn = connB;
  auto a = Start(ca).value();
  auto b = Start(cb).value();
  a->UpdatePeers({{kb.Public, addrB}});
  b->UpdatePeers({{ka.Public, addrA}});
  PacedDevice& capture = *devices.at(0);
  PacedDevice& playback = *devices.at(1);

  std::vector<Clock::time_point> captured;
  // Unlike the per-thread clock above, this one covers the whole process, so the engines' own
  // threads count, as does making the test signal.
  const double cpu0 = static_cast<double>(std::clock());
  auto next = Clock::now();
  for (int i = 0; i < frames; i++) {
    std::this_thread::sleep_until(next);
    captured.push_back(Clock::now());
    capture.CaptureCallback(voice(static_cast<uint64_t>(i)));
    // Advancing a fixed schedule keeps late wake-ups from adding up: after waking 3 ms late, the
    // next wait is shorter by as much.
    next += std::chrono::milliseconds(kFrameMillis);
  }
  // Leaves time for frames still under way to be played before the engines stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu1 = static_cast<double>(std::clock());
  a->Stop();
  b->Stop();

  // In-order loopback without loss: the k-th frame played is frame k.
  auto played = playback.Played();
  std::vector<double> ms;
  // Frames still held in the jitter buffer at the end have no playback time, so the shorter list
  // sets the count.
  for (size_t k = 0; k < played.size() && k < captured.size(); k++) {
    ms.push_back(std::chrono::duration<double, std::milli>(played[k] - captured[k]).count());
  }
  if (ms.empty()) return std::fprintf(stderr, "no frame was played\n"), 1;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  auto pct = [&](double p) {
    // With 500 values, p95 reads index 475; the clamp keeps a share of 1.0 from reading past the
    // end.
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  };
  std::printf("one-way delay, capture callback to playback buffer (%zu of %d frames played):\n", ms.size(), frames);
  std::printf(
      "  mean %.1f ms, median %.1f ms, p95 %.1f ms, max %.1f ms (the jitter buffer holds %d frames: %d ms of it)\n",
      sum / static_cast<double>(ms.size()), pct(0.5), pct(0.95), ms.back(), kDefaultJitterDepth - 1,
      (kDefaultJitterDepth - 1) * kFrameMillis);
  std::printf("two engines in real time: %.2f ms of CPU per frame (both sides)\n",
              (cpu1 - cpu0) / CLOCKS_PER_SEC * 1e3 / frames);
  return 0;
}

}  // namespace
}  // namespace holvane::media

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 10 frames.
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  // The CPU part runs at least 2,000 frames even when fewer are asked for, and its failure skips
  // the delay part.
  if (int rc = holvane::media::cpuCost(std::max(frames, 2000)); rc != 0) return rc;
  return holvane::media::oneWayDelay(frames);
}
