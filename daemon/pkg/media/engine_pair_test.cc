// Two engines against each other over real UDP sockets on loopback
// addresses, with this build's own codec (Opus in the shipped form).
#include <gtest/gtest.h>

#include <cmath>

#include "media/engine.h"
#include "media/level.h"
#include "media/testing_engine.h"

namespace holvane::media {
namespace {

using namespace std::chrono_literals;
using testing::Find;
using testing::WaitFor;

Frame tone(double hz, double amplitude, uint64_t frameIndex) {
  Frame f(kFrameSamples);
  for (size_t i = 0; i < f.size(); i++) {
    const double t = static_cast<double>(frameIndex * kFrameSamples + i) / kSampleRate;
    f[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * t));
  }
  return f;
}

// Drops every `every`-th datagram it is asked to write, as a lossy path would.
class LossyConn final : public PacketConn {
 public:
  LossyConn(std::shared_ptr<PacketConn> inner, uint64_t every) : inner_(std::move(inner)), every_(every) {}
  Result<void> Close() override { return inner_->Close(); }
  Result<std::pair<size_t, AddrPort>> ReadFromUDPAddrPort(const Context& ctx, std::span<uint8_t> buf) override {
    return inner_->ReadFromUDPAddrPort(ctx, buf);
  }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> data, const AddrPort& to) override {
    if (++writes_ % every_ == 0) {
      dropped_++;
      return data.size();  // lost on the way, unknown to the sender
    }
    return inner_->WriteToUDPAddrPort(data, to);
  }
  uint64_t Dropped() const { return dropped_; }

 private:
  std::shared_ptr<PacketConn> inner_;
  const uint64_t every_;
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> dropped_{0};
};

class EnginePair : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = testing::BindLoopbackPair();
    ASSERT_TRUE(pair_.ConnA && pair_.ConnB);
    keysA_ = wg::GenerateKeyPair().value();
    keysB_ = wg::GenerateKeyPair().value();
  }

  // Binds its own socket on `addr` when `conn` is none.
  std::shared_ptr<Engine> start(const wg::KeyPair& keys, IpAddr addr, std::shared_ptr<PacketConn> conn,
                                std::shared_ptr<FrameQueue> capture, std::string mode = "open_mic") {
    Config cfg;
    cfg.SelfKey = keys.Private;
    cfg.VPN4 = addr;
    cfg.NetworkID = "lobby-7";
    cfg.Conn = std::move(conn);
    cfg.CaptureSource = std::move(capture);
    cfg.InputMode = mode;
    cfg.TimeSource = &clock_;
    auto e = Start(std::move(cfg));
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    return e.value_or(nullptr);
  }

  void link(Engine& a, Engine& b) {
    a.UpdatePeers({{keysB_.Public, pair_.B}});
    b.UpdatePeers({{keysA_.Public, pair_.A}});
  }

  // Feeds `n` tone frames, never more than about 40 beyond what `receiver`
  // has taken in from `sender`: a loopback socket buffer holds only about
  // 50 PCM datagrams.
  // Datagrams that `lossy` dropped on the way are not waited for.
  void talk(FrameQueue& q, Engine& receiver, const wg::Key& sender, uint64_t n, uint64_t from = 0,
            const LossyConn* lossy = nullptr) {
    constexpr uint64_t ahead = 30;
    const uint64_t rx0 = Find(receiver.Status(), sender)->PacketsRx;
    auto dropped = [&] { return lossy != nullptr ? lossy->Dropped() : 0; };
    const uint64_t dropped0 = dropped();
    for (uint64_t i = from; i < from + n; i++) {
      if ((i - from) % 10 == 9) {
        ASSERT_TRUE(WaitFor([&] {
          return Find(receiver.Status(), sender)->PacketsRx + ahead + (dropped() - dropped0) >= rx0 + (i - from);
        }));
      }
      testing::Feed(q, tone(440, 8000, i));
    }
  }

  testing::RecordingHooks hooks_{/*pcm=*/false};
  // Stands still unless a test moves it: frames are played as they are
  // popped, and a quiet peer's buffer is played out only when told.
  FakeClock clock_;
  testing::LoopbackPair pair_;
  wg::KeyPair keysA_, keysB_;
};

TEST_F(EnginePair, ExchangeEncryptedVoiceBothWays) {
  // Each engine binds its own socket on its tunnel address.
  pair_.ConnA->Close();
  pair_.ConnB->Close();
  auto capA = std::make_shared<FrameQueue>(8);
  auto capB = std::make_shared<FrameQueue>(8);
  auto a = start(keysA_, pair_.A, nullptr, capA);
  auto b = start(keysB_, pair_.B, nullptr, capB);
  ASSERT_TRUE(a && b);
  link(*a, *b);
  EXPECT_EQ(a->Status().Codec, kAudioLibraries ? "opus" : "pcm");

  talk(*capA, *b, keysA_.Public, 50);
  talk(*capB, *a, keysB_.Public, 50, 1000);
  auto& devA = hooks_.Recorded(0);
  auto& devB = hooks_.Recorded(1);
  // 50 frames through a jitter buffer of depth 3: 48 are played as they
  // come, the last two once the sender has been quiet for a frame time each.
  ASSERT_TRUE(WaitFor([&] { return devB.PlayedCount() == 48 && devA.PlayedCount() == 48; }));
  clock_.Advance(40ms);
  ASSERT_TRUE(WaitFor([&] { return devB.PlayedCount() == 50 && devA.PlayedCount() == 50; }));

  for (auto* e : {a.get(), b.get()}) {
    // The sender counts a datagram after writing it: the receiver may have
    // played the last frame before the sender's count has caught up.
    EXPECT_TRUE(WaitFor([&] {
      auto s = e->Status();
      return s.Participants.size() == 1 && s.Participants[0].PacketsTx == 50;
    }));
    auto s = e->Status();
    ASSERT_EQ(s.Participants.size(), 1u);
    const auto& p = s.Participants[0];
    EXPECT_TRUE(p.Secure);
    EXPECT_EQ(p.PacketsTx, 50u);
    EXPECT_EQ(p.PacketsRx, 50u);
    EXPECT_EQ(p.LossPercent, 0);
    EXPECT_TRUE(p.Speaking);
    EXPECT_EQ(s.NetworkID, "lobby-7");
  }
  // The tone arrives at its level (the codec's start-up frames aside).
  const auto played = devB.Played();
  EXPECT_NEAR(PcmDBFS(played.back()), PcmDBFS(tone(440, 8000, 0)), 3);
}

// Push-to-talk sends only while the key is held, deafen stops what B
// plays while B still counts, and mute stops what leaves A.
TEST_F(EnginePair, MuteDeafenAndPushToTalkAcrossEngines) {
  auto capA = std::make_shared<FrameQueue>(8);
  auto a = start(keysA_, pair_.A, pair_.ConnA, capA, "push_to_talk");
  auto b = start(keysB_, pair_.B, pair_.ConnB, std::make_shared<FrameQueue>(8));
  link(*a, *b);
  auto& devB = hooks_.Recorded(1);
  auto rxB = [&] { return Find(b->Status(), keysA_.Public)->PacketsRx; };

  // Two frames and a settle frame while released wait in the pre-roll;
  // pressing sends them, then every frame.
  testing::FeedAndSettle(*capA, {tone(440, 8000, 0), tone(440, 8000, 1)}, 0);
  EXPECT_EQ(rxB(), 0u);
  a->SetPushToTalk(true);
  talk(*capA, *b, keysA_.Public, 10, 2);
  ASSERT_TRUE(WaitFor([&] { return rxB() == 13 && devB.PlayedCount() == 11; }));

  b->SetDeafen(true);
  talk(*capA, *b, keysA_.Public, 10, 20);
  ASSERT_TRUE(WaitFor([&] { return rxB() == 23; }));
  EXPECT_EQ(devB.PlayedCount(), 11u) << "deafened: counted, not played";
  b->SetDeafen(false);

  a->SetMute(true);
  testing::FeedAndSettle(*capA, {tone(440, 8000, 40), tone(440, 8000, 41)}, 0);
  EXPECT_FALSE(a->Status().Transmitting);
  a->SetMute(false);
  talk(*capA, *b, keysA_.Public, 5, 50);
  // The frames fed while muted never left A; the settle frame may have
  // been taken after unmuting and then went out.
  ASSERT_TRUE(WaitFor([&] { return rxB() >= 28; }));
  // Played: all but the 2 frames held and the 10 popped while deafened.
  ASSERT_TRUE(WaitFor([&] { return devB.PlayedCount() >= 16; }));
  EXPECT_LE(rxB(), 29u);
  EXPECT_TRUE(WaitFor([&] { return Find(a->Status(), keysB_.Public)->PacketsTx == rxB(); }));
}

// A peer that leaves and comes back (its engine stopped and started anew,
// same key, same address) is heard at once: its new sealer starts above
// the counters the receiver's replay window has seen, and its frame
// numbers, back at 0, start a new stream in the jitter buffer.
TEST_F(EnginePair, RejoinIsHeardAtOnce) {
  auto capA = std::make_shared<FrameQueue>(8);
  auto a = start(keysA_, pair_.A, pair_.ConnA, capA);
  auto b = start(keysB_, pair_.B, pair_.ConnB, std::make_shared<FrameQueue>(8));
  link(*a, *b);
  auto& devB = hooks_.Recorded(1);
  talk(*capA, *b, keysA_.Public, 300);
  ASSERT_TRUE(WaitFor([&] { return devB.PlayedCount() == 298; }));

  a->Stop();
  a.reset();
  auto conn = BindVoiceUDP(pair_.A);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  capA = std::make_shared<FrameQueue>(8);
  a = start(keysA_, pair_.A, *conn, capA);
  a->UpdatePeers({{keysB_.Public, pair_.B}});
  talk(*capA, *b, keysA_.Public, 5);
  ASSERT_TRUE(WaitFor([&] { return Find(b->Status(), keysA_.Public)->PacketsRx == 305; }))
      << "the restarted peer's datagrams are refused";
  // Heard as a new peer would be: after the jitter depth.
  ASSERT_TRUE(WaitFor([&] { return devB.PlayedCount() == 298 + 3; })) << "the restarted peer's frames are not played";
}

// 1% loss over 10,000 frames: the loss is reported, and the delay stays
// bounded (a buffer that kept one more frame per loss would end ~100
// frames behind and never play them).
TEST_F(EnginePair, OnePercentLossKeepsTheDelayBounded) {
  auto lossy = std::make_shared<LossyConn>(pair_.ConnA, 100);
  auto capA = std::make_shared<FrameQueue>(8);
  auto a = start(keysA_, pair_.A, lossy, capA);
  auto b = start(keysB_, pair_.B, pair_.ConnB, std::make_shared<FrameQueue>(8));
  link(*a, *b);
  auto& devB = hooks_.Recorded(1);
  constexpr uint64_t kFrames = 10000;
  talk(*capA, *b, keysA_.Public, kFrames, 0, lossy.get());
  // A dropped write still counts as sent: the sender cannot know.
  ASSERT_TRUE(WaitFor([&] { return Find(a->Status(), keysB_.Public)->PacketsTx == kFrames; }));
  const uint64_t delivered = kFrames - lossy->Dropped();
  ASSERT_TRUE(WaitFor([&] { return Find(b->Status(), keysA_.Public)->PacketsRx == delivered; }));
  EXPECT_EQ(lossy->Dropped(), 100u);
  const auto p = *Find(b->Status(), keysA_.Public);
  EXPECT_NEAR(p.LossPercent, 1.0, 0.1);
  // Frames still held at the end: at most depth + 2. (A datagram is
  // counted before its frame is played, so the last one may still be on
  // its way to the device.)
  EXPECT_TRUE(WaitFor([&] { return devB.PlayedCount() + 5 >= delivered; }))
      << devB.PlayedCount() << " of " << delivered << " played";
}

}  // namespace
}  // namespace holvane::media
