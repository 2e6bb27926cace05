// Fixtures of the engine tests: a device that records what it plays, the
// hooks that put it in place, a raw peer on a real socket that seals and
// opens datagrams itself, and waiting for conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "media/datagram.h"
#include "media/engine.h"
#include "media/hooks.h"
#include "media/level.h"
#include "media/pairkey.h"
#include "media/testing.h"

namespace holvane::media::testing {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` passes; generous limits for a
// loaded CI machine.
inline bool WaitFor(const std::function<bool()>& cond, Duration limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A frame whose samples all hold `tag`: identifies frames through the
// lossless PCM codec; its level follows from the tag (1: -90 dBFS,
// 10000: -10 dBFS).
inline Frame Tagged(int16_t tag) { return Frame(kFrameSamples, tag); }
constexpr int16_t kLoudTag = 10000;

// Plays into a list; captures from the engine's given capture source.
class RecordingDevice final : public Device {
 public:
  explicit RecordingDevice(std::shared_ptr<FrameQueue> source) : src_(std::move(source)) {}
  std::shared_ptr<FrameQueue> Capture() override { return src_; }
  Result<void> Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return Ok();
  }
  void Playback(std::span<const int16_t> frame) override {
    std::lock_guard lk(mu_);
    played_.emplace_back(frame.begin(), frame.end());
  }
  std::vector<Frame> Played() {
    std::lock_guard lk(mu_);
    return played_;
  }
  size_t PlayedCount() {
    std::lock_guard lk(mu_);
    return played_.size();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::shared_ptr<FrameQueue> src_;
  std::mutex mu_;
  std::vector<Frame> played_;
  bool closed_ = false;
};

// Puts a recording device (and optionally the PCM codec) in place of the
// build's hooks for the test's life. Each engine started meanwhile gets a
// device of its own, in order: Recorded(0), Recorded(1), ...
class RecordingHooks {
 public:
  explicit RecordingHooks(bool pcm = true) {
    AudioHooks h;
    if (pcm) h.NewDefaultCodec = [] { return Result<std::unique_ptr<Codec>>(std::make_unique<PCMCodec>()); };
    h.NewDevice = [this](std::shared_ptr<FrameQueue> src, const AudioSelection&) -> Result<std::unique_ptr<Device>> {
      auto dev = std::make_unique<RecordingDevice>(std::move(src));
      std::lock_guard lk(mu_);
      devices_.push_back(dev.get());
      return std::unique_ptr<Device>(std::move(dev));
    };
    previous_ = SetAudioHooks(std::move(h));
  }
  ~RecordingHooks() { SetAudioHooks(previous_); }

  // Valid while its engine lives.
  RecordingDevice& Recorded(size_t i) {
    std::lock_guard lk(mu_);
    return *devices_.at(i);
  }

 private:
  AudioHooks previous_;
  std::mutex mu_;
  std::vector<RecordingDevice*> devices_;
};

// The share of a frame's energy at `hz` (Goertzel), 0 to about 1.
inline double ToneShare(std::span<const int16_t> f, double hz) {
  const double w = 2 * M_PI * hz / kSampleRate;
  double s1 = 0, s2 = 0, total = 0;
  for (int16_t x : f) {
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += double(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  if (total == 0) return 0;
  return 2 * power / (static_cast<double>(f.size()) * total);
}

// A frame of the 440 Hz test tone: loud enough, and mostly that frequency.
inline bool IsTone(std::span<const int16_t> f) {
  return f.size() == kFrameSamples && PcmDBFS(f) > -50 && ToneShare(f, 440) > 0.8;
}

// Pushes frames into a capture source, waiting for room (the engine drains it).
inline void Feed(FrameQueue& q, const Frame& f) {
  ASSERT_TRUE(WaitFor([&] { return q.TryPush(f); }));
}

// Feeds `frames` and returns once each of them has been through the
// engine's send step: a frame is done once the next one was taken, so a
// last, throw-away frame follows them (tag `settle`).
inline void FeedAndSettle(FrameQueue& q, const std::vector<Frame>& frames, int16_t settle) {
  for (const auto& f : frames) {
    Feed(q, f);
    ASSERT_TRUE(WaitFor([&] { return q.Size() == 0; }));
  }
  Feed(q, Tagged(settle));
  ASSERT_TRUE(WaitFor([&] { return q.Size() == 0; }));
}

// The other end of an engine, written from the wire format alone: a key
// pair, a real socket on its own address, and its own sealer and opener.
class RawPeer {
 public:
  struct Received {
    RtpHeader Header;
    uint64_t Counter;
    std::vector<uint8_t> Payload;
  };

  RawPeer(std::shared_ptr<PacketConn> conn, IpAddr addr, const wg::Key& enginePub)
      : conn_(std::move(conn)), addr_(addr), keys_(wg::GenerateKeyPair().value()) {
    auto key = PairKey(keys_.Private, enginePub).value();
    sealer_.emplace(Sealer::New(key, SsrcFor(keys_.Public), 1000).value());
    opener_.emplace(Opener::New(key, SsrcFor(enginePub)).value());
  }

  const wg::KeyPair& Keys() const { return keys_; }
  PeerInfo Info() const { return {keys_.Public, addr_}; }

  // The next datagram from the engine that opens, or nothing within `limit`.
  std::optional<Received> Receive(Duration limit = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    CancelOnExit cancelOnExit(cancel);
    std::vector<uint8_t> buf(kRecvBufferSize);
    for (;;) {
      auto r = conn_->ReadFromUDPAddrPort(ctx, buf);
      if (!r) return std::nullopt;
      auto pkt = ParsePacket(std::span<const uint8_t>(buf.data(), r->first));
      if (!pkt) continue;
      auto plain = opener_->Open(pkt->Ciphertext, pkt->Aad, pkt->Counter);
      if (!plain) continue;
      return Received{pkt->Header, pkt->Counter, *plain};
    }
  }

  // The tag of a PCM payload.
  static int16_t TagOf(const Received& r) {
    return static_cast<int16_t>(static_cast<uint16_t>(r.Payload.at(0) | (r.Payload.at(1) << 8)));
  }

  // Seals `payload` as frame `seq` and sends it to the engine's address,
  // from this peer's socket or from `via`.
  std::vector<uint8_t> Send(const IpAddr& engineAddr, uint16_t seq, std::span<const uint8_t> payload,
                            PacketConn* via = nullptr) {
    auto header = MarshalHeader(seq, static_cast<uint32_t>(seq) * 960, SsrcFor(keys_.Public)).value();
    auto [ct, counter] = sealer_->Seal(payload, header.Bytes);
    auto d = Assemble(header.Bytes, ct, counter);
    SendRaw(engineAddr, d, via);
    return d;
  }
  void SendRaw(const IpAddr& engineAddr, std::span<const uint8_t> datagram, PacketConn* via = nullptr) {
    PacketConn& c = via != nullptr ? *via : *conn_;
    EXPECT_TRUE(c.WriteToUDPAddrPort(datagram, {engineAddr, kVoicePort}).has_value());
  }

  PacketConn& Conn() { return *conn_; }

 private:
  std::shared_ptr<PacketConn> conn_;
  IpAddr addr_;
  wg::KeyPair keys_;
  std::optional<Sealer> sealer_;
  std::optional<Opener> opener_;
};

// A PCM payload of one tagged frame.
inline std::vector<uint8_t> PcmPayload(int16_t tag) {
  PCMCodec codec;
  return codec.NewEncoder().value()->Encode(Tagged(tag)).value();
}

// Tags of the frames a device played.
inline std::vector<int16_t> PlayedTags(RecordingDevice& dev) {
  std::vector<int16_t> tags;
  for (const auto& f : dev.Played()) tags.push_back(f.empty() ? 0 : f[0]);
  return tags;
}

inline bool HasTag(RecordingDevice& dev, int16_t tag) {
  auto tags = PlayedTags(dev);
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

inline const Participant* Find(const Status& s, const wg::Key& key) {
  for (const auto& p : s.Participants) {
    if (p.PublicKey == key) return &p;
  }
  return nullptr;
}

}  // namespace holvane::media::testing
