// One engine against a raw peer that speaks the wire format itself, over
// real UDP sockets on loopback addresses, with the PCM codec so that every
// frame can be told apart.
#include "media/engine.h"

#include <gtest/gtest.h>

#include <future>

#include "media/testing_engine.h"

namespace holvane::media {
namespace {

using namespace std::chrono_literals;
using testing::FeedAndSettle;
using testing::Find;
using testing::HasTag;
using testing::kLoudTag;
using testing::PcmPayload;
using testing::PlayedTags;
using testing::RawPeer;
using testing::Tagged;
using testing::WaitFor;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = testing::BindLoopbackPair();
    ASSERT_TRUE(pair_.ConnA && pair_.ConnB);
    self_ = wg::GenerateKeyPair().value();
    peer_ = std::make_unique<RawPeer>(pair_.ConnB, pair_.B, self_.Public);
  }

  std::shared_ptr<Engine> start(std::string mode = "open_mic", double threshold = 0, Clock* clock = nullptr) {
    Config cfg;
    cfg.SelfKey = self_.Private;
    cfg.VPN4 = pair_.A;
    cfg.NetworkID = "net-1";
    cfg.Conn = pair_.ConnA;
    cfg.CaptureSource = capture_;
    cfg.InputMode = mode;
    cfg.VADThreshold = threshold;
    cfg.TimeSource = clock;
    auto e = Start(std::move(cfg));
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    return e.value_or(nullptr);
  }

  // Tags of the datagrams that arrive within `limit` of each other.
  std::vector<int16_t> receiveTags(size_t n, std::vector<RawPeer::Received>* all = nullptr) {
    std::vector<int16_t> tags;
    while (tags.size() < n) {
      auto r = peer_->Receive();
      if (!r) break;
      tags.push_back(RawPeer::TagOf(*r));
      if (all) all->push_back(*r);
    }
    return tags;
  }

  testing::RecordingHooks hooks_;
  testing::LoopbackPair pair_;
  wg::KeyPair self_;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<FrameQueue> capture_ = std::make_shared<FrameQueue>(8);
  // A clock that stands still: no frame is played out by the frame clock,
  // each is played on the arrival that pops it.
  FakeClock frozen_;
};

TEST_F(EngineTest, SendsEachFrameOnceWithItsOwnNumber) {
  const uint64_t before = CounterStartNow();
  auto e = start();
  e->UpdatePeers({peer_->Info()});
  FeedAndSettle(*capture_, {Tagged(1), Tagged(2), Tagged(3), Tagged(4), Tagged(5)}, 6);

  std::vector<RawPeer::Received> got;
  EXPECT_EQ(receiveTags(6, &got), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Header.Version, 2);
    EXPECT_EQ(got[i].Header.PayloadType, 111);
    EXPECT_EQ(got[i].Header.SSRC, SsrcFor(self_.Public));
    EXPECT_EQ(got[i].Header.SequenceNumber, i);
    EXPECT_EQ(got[i].Header.Timestamp, 960 * i);
    EXPECT_EQ(got[i].Counter, got[0].Counter + i);
  }
  // A fresh sealer starts above every counter that an earlier one used.
  EXPECT_GE(got[0].Counter, before);

  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), peer_->Keys().Public)->PacketsTx == 6; }));
  auto s = e->Status();
  EXPECT_EQ(s.Codec, "pcm");
  EXPECT_EQ(s.NetworkID, "net-1");
  EXPECT_EQ(s.InputMode, "open_mic");
  EXPECT_TRUE(s.Transmitting);
  ASSERT_EQ(s.Participants.size(), 1u);
  EXPECT_TRUE(s.Participants[0].Secure);
  EXPECT_EQ(s.Participants[0].PacketsRx, 0u);
  EXPECT_EQ(s.Participants[0].LossPercent, 0);
  EXPECT_FALSE(s.Participants[0].Speaking);
}

// Nothing captured under mute leaves the machine, not even as pre-roll
// after unmuting, and the frame numbers do not move while muted.
TEST_F(EngineTest, MutedSoundIsNeverSent) {
  auto e = start();
  e->UpdatePeers({peer_->Info()});
  FeedAndSettle(*capture_, {Tagged(1)}, 2);
  EXPECT_EQ(receiveTags(2), (std::vector<int16_t>{1, 2}));

  e->SetMute(true);
  auto s = e->Status();
  EXPECT_TRUE(s.Muted);
  EXPECT_FALSE(s.Transmitting);
  EXPECT_FALSE(s.LocalSpeaking);
  FeedAndSettle(*capture_, {Tagged(kLoudTag + 1), Tagged(kLoudTag + 2), Tagged(kLoudTag + 3)}, kLoudTag + 4);
  e->SetMute(false);
  testing::Feed(*capture_, Tagged(7));

  // The last settle frame may have been taken before or after unmuting.
  std::vector<RawPeer::Received> got;
  auto tags = receiveTags(1, &got);
  ASSERT_EQ(tags.size(), 1u);
  if (tags[0] == kLoudTag + 4) tags.push_back(receiveTags(1, &got).at(0));
  EXPECT_EQ(tags.back(), 7) << "only frames captured after unmuting are sent";
  for (int16_t t : tags) EXPECT_TRUE(t == 7 || t == kLoudTag + 4) << t;
  EXPECT_EQ(got.front().Header.SequenceNumber, 2) << "muted frames take no numbers";
}

TEST_F(EngineTest, PushToTalkAndModeChanges) {
  auto e = start("push_to_talk");
  e->UpdatePeers({peer_->Info()});
  FeedAndSettle(*capture_, {Tagged(1), Tagged(2)}, 3);
  e->SetPushToTalk(true);
  testing::Feed(*capture_, Tagged(kLoudTag));
  // Pressing sends the pre-roll: the frames kept while released, this one last.
  auto tags = receiveTags(1);
  while (!tags.empty() && tags.back() != kLoudTag) {
    auto more = receiveTags(1);
    if (more.empty()) break;
    tags.push_back(more[0]);
  }
  EXPECT_EQ(tags, (std::vector<int16_t>{1, 2, 3, kLoudTag}));
  ASSERT_TRUE(WaitFor([&] { return e->Status().LocalSpeaking; }));
  EXPECT_TRUE(e->Status().Transmitting);

  e->SetPushToTalk(false);
  auto s = e->Status();
  EXPECT_FALSE(s.Transmitting) << "releasing the key ends the transmission at once";
  EXPECT_FALSE(s.LocalSpeaking);

  FeedAndSettle(*capture_, {Tagged(11)}, 12);
  e->SetInputMode("open_mic", -45, 300ms);
  EXPECT_EQ(e->Status().InputMode, "open_mic");
  testing::Feed(*capture_, Tagged(13));
  auto next = receiveTags(1);
  ASSERT_EQ(next.size(), 1u);
  if (next[0] == 12) next = receiveTags(1);
  EXPECT_EQ(next, (std::vector<int16_t>{13})) << "the mode change empties the pre-roll";
}

TEST_F(EngineTest, StartAppliesDefaultsToZeroValuesOnly) {
  struct Case {
    std::string mode;
    double threshold;
    std::string wantMode;
    bool quietFrameActive;  // a -90 dBFS frame
  };
  const Case cases[] = {
      {"", 0, "open_mic", false},
      {"voice_activity", 0, "voice_activity", false},
      {"voice_activity", -100, "voice_activity", true},  // no range check at start
  };
  for (const auto& c : cases) {
    auto e = start(c.mode, c.threshold);
    ASSERT_TRUE(e);
    FeedAndSettle(*capture_, {Tagged(1), Tagged(1)}, 1);
    auto s = e->Status();
    EXPECT_EQ(s.InputMode, c.wantMode);
    EXPECT_EQ(s.LocalSpeaking, c.quietFrameActive) << c.mode << " " << c.threshold;
    e->Stop();
    auto again = BindVoiceUDP(pair_.A);  // the engine closed the socket
    ASSERT_TRUE(again.has_value());
    pair_.ConnA = *again;
  }
}

// Received frames are reordered and played behind the jitter depth; deafen
// still counts them but plays nothing; a peer is speaking for 500 ms after
// its last frame.
TEST_F(EngineTest, ReceivePathPlaysCountsAndDeafens) {
  FakeClock clock;
  auto e = start("open_mic", 0, &clock);
  e->UpdatePeers({peer_->Info()});
  auto& dev = hooks_.Recorded(0);
  const wg::Key& pk = peer_->Keys().Public;

  for (uint16_t seq : {0, 2, 1, 3, 4, 5}) peer_->Send(pair_.A, seq, PcmPayload(static_cast<int16_t>(100 + seq)));
  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), pk)->PacketsRx == 6; }));
  ASSERT_TRUE(WaitFor([&] { return dev.PlayedCount() == 4; }));
  std::vector<int16_t> played;
  for (const auto& f : dev.Played()) played.push_back(f[0]);
  EXPECT_EQ(played, (std::vector<int16_t>{100, 101, 102, 103}));

  EXPECT_TRUE(Find(e->Status(), pk)->Speaking);
  clock.Advance(499ms);
  EXPECT_TRUE(Find(e->Status(), pk)->Speaking);
  clock.Advance(1ms);
  EXPECT_FALSE(Find(e->Status(), pk)->Speaking);
  // The peer has been quiet for more than a frame time: what its buffer
  // held is played out.
  ASSERT_TRUE(WaitFor([&] { return dev.PlayedCount() == 6; }));

  e->SetDeafen(true);
  EXPECT_TRUE(e->Status().Deafened);
  for (uint16_t seq : {6, 7, 9}) peer_->Send(pair_.A, seq, PcmPayload(static_cast<int16_t>(100 + seq)));
  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), pk)->PacketsRx == 9; }));
  EXPECT_EQ(dev.PlayedCount(), 6u) << "deafened: nothing is played";
  e->SetDeafen(false);
  for (uint16_t seq : {10, 11, 12}) peer_->Send(pair_.A, seq, PcmPayload(static_cast<int16_t>(100 + seq)));
  ASSERT_TRUE(WaitFor([&] { return dev.PlayedCount() == 8; }));
  // The new spurt filled the buffer up to its depth again; its first pop,
  // while deafened, handed out 106; later 8 was due and missing.
  EXPECT_EQ(PlayedTags(dev), (std::vector<int16_t>{100, 101, 102, 103, 104, 105, 107, 109}));
  auto p = *Find(e->Status(), pk);
  EXPECT_EQ(p.PacketsRx, 12u);
  EXPECT_DOUBLE_EQ(p.LossPercent, 10);  // 9 handed out, 1 lost
}

// When a peer stops sending (push-to-talk released, voice activity over),
// the frames its buffer holds play out one per frame time, within two
// frames of the spurt's end, and never at the start of the next spurt; a
// late datagram for a frame already played is dropped.
TEST_F(EngineTest, EndOfASpurtPlaysOnTheFrameClock) {
  FakeClock clock;
  auto e = start("open_mic", 0, &clock);
  e->UpdatePeers({peer_->Info()});
  auto& dev = hooks_.Recorded(0);
  const wg::Key& pk = peer_->Keys().Public;
  for (uint16_t seq = 0; seq < 10; seq++) peer_->Send(pair_.A, seq, PcmPayload(static_cast<int16_t>(100 + seq)));
  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), pk)->PacketsRx == 10 && dev.PlayedCount() == 8; }));
  clock.Advance(19ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dev.PlayedCount(), 8u) << "not quiet for a whole frame time yet";
  clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return dev.PlayedCount() == 9; }));
  clock.Advance(20ms);
  ASSERT_TRUE(WaitFor([&] { return dev.PlayedCount() == 10; }));
  clock.Advance(5s);
  peer_->Send(pair_.A, 9, PcmPayload(999));  // late: 9 was played
  for (uint16_t seq = 10; seq < 15; seq++) peer_->Send(pair_.A, seq, PcmPayload(static_cast<int16_t>(100 + seq)));
  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), pk)->PacketsRx == 16 && dev.PlayedCount() == 13; }));
  std::vector<int16_t> want;
  for (int16_t t = 100; t <= 112; t++) want.push_back(t);
  EXPECT_EQ(PlayedTags(dev), want);
  EXPECT_EQ(Find(e->Status(), pk)->LossPercent, 0);
}

// The receive task handles datagrams in order, so once a frame sent last
// has been played, every datagram before it has been handled.
TEST_F(EngineTest, DropsStrangersForgeriesAndReplays) {
  auto e = start("open_mic", 0, &frozen_);
  auto& dev = hooks_.Recorded(0);
  e->UpdatePeers({peer_->Info()});
  const wg::Key& pk = peer_->Keys().Public;

  peer_->Send(pair_.A, 0, PcmPayload(1), pair_.ConnC.get());  // right keys, another address
  RawPeer impostor(pair_.ConnB, pair_.B, self_.Public);       // right address, another pair's key
  impostor.Send(pair_.A, 1, PcmPayload(2));
  peer_->SendRaw(pair_.A, testing::Bytes("not a voice datagram at all"));
  auto genuine = peer_->Send(pair_.A, 2, PcmPayload(3));
  auto altered = genuine;
  altered[2] ^= 0x40;
  peer_->SendRaw(pair_.A, altered);
  peer_->SendRaw(pair_.A, genuine);  // replayed
  peer_->Send(pair_.A, 3, PcmPayload(4));
  peer_->Send(pair_.A, 4, PcmPayload(5));

  ASSERT_TRUE(WaitFor([&] { return HasTag(dev, 3); }));
  EXPECT_EQ(PlayedTags(dev), (std::vector<int16_t>{3}));
  EXPECT_EQ(Find(e->Status(), pk)->PacketsRx, 3u);
  EXPECT_EQ(e->Status().Participants.size(), 1u);
}

TEST_F(EngineTest, UpdatePeersMovesAddressesAndForgetsRemovedPeers) {
  auto e = start("open_mic", 0, &frozen_);
  auto& dev = hooks_.Recorded(0);
  const wg::Key& pk = peer_->Keys().Public;
  PeerInfo atC = peer_->Info();
  atC.VPN4 = pair_.C;

  e->UpdatePeers({atC});
  peer_->Send(pair_.A, 0, PcmPayload(1), pair_.ConnC.get());
  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), pk)->PacketsRx == 1; }));

  // The address moves; everything else is kept.
  e->UpdatePeers({peer_->Info()});
  peer_->Send(pair_.A, 1, PcmPayload(2), pair_.ConnC.get());  // the old address: dropped
  auto kept = peer_->Send(pair_.A, 2, PcmPayload(3));
  for (uint16_t seq : {3, 4, 5}) peer_->Send(pair_.A, seq, PcmPayload(static_cast<int16_t>(seq + 1)));
  // Pushes 0, 2, 3 prime and hand out 0; 1 is due at 4 and lost; 5 hands out 2.
  ASSERT_TRUE(WaitFor([&] { return HasTag(dev, 3); }));
  EXPECT_EQ(PlayedTags(dev), (std::vector<int16_t>{1, 3}));
  EXPECT_EQ(Find(e->Status(), pk)->PacketsRx, 5u);

  e->UpdatePeers({});
  EXPECT_TRUE(e->Status().Participants.empty());
  // Listed again: new state, and a new replay window that takes an old
  // counter once more.
  e->UpdatePeers({peer_->Info()});
  EXPECT_EQ(Find(e->Status(), pk)->PacketsRx, 0u);
  EXPECT_EQ(Find(e->Status(), pk)->LossPercent, 0);
  peer_->SendRaw(pair_.A, kept);
  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), pk)->PacketsRx == 1; }));
}

TEST_F(EngineTest, OnlyPeersWithAnAddressAndKeysGetFrames) {
  auto e = start();
  PeerInfo noAddress{wg::GenerateKeyPair().value().Public, IpAddr()};
  PeerInfo lowOrder{wg::Key{}, IpAddr::V4(127, 255, 255, 253)};
  e->UpdatePeers({noAddress, lowOrder, peer_->Info()});
  FeedAndSettle(*capture_, {Tagged(1)}, 2);
  EXPECT_EQ(receiveTags(2), (std::vector<int16_t>{1, 2}));
  ASSERT_TRUE(WaitFor([&] { return Find(e->Status(), peer_->Keys().Public)->PacketsTx == 2; }));
  auto s = e->Status();
  EXPECT_EQ(s.Participants.size(), 3u);
  EXPECT_FALSE(Find(s, wg::Key{})->Secure);
  EXPECT_EQ(Find(s, wg::Key{})->PacketsTx, 0u);
  EXPECT_TRUE(Find(s, noAddress.PublicKey)->Secure);
  EXPECT_EQ(Find(s, noAddress.PublicKey)->PacketsTx, 0u);
}

TEST_F(EngineTest, StopIsPromptWithoutTrafficAndIdempotent) {
  auto e = start();
  auto& dev = hooks_.Recorded(0);
  auto stopping = std::async(std::launch::async, [&] { e->Stop(); });
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "Stop hangs on an idle socket";
  e->Stop();
  EXPECT_TRUE(dev.Closed());
  EXPECT_TRUE(pair_.ConnA->WriteToUDPAddrPort(testing::Bytes("x"), {pair_.B, kVoicePort}).error().Is(kErrConnClosed));
  // Setters and status stay safe on a stopped engine.
  e->SetMute(true);
  e->UpdatePeers({peer_->Info()});
  EXPECT_TRUE(e->Status().Muted);
}

TEST_F(EngineTest, StartFailuresAreReturnedUnchanged) {
  {
    Config cfg;
    cfg.SelfKey = self_.Private;
    auto e = Start(cfg);  // no Conn, no address
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Text(), "media: invalid VPN address");
  }
  {
    const Error deviceErr("audio capture device: no such device");
    AudioHooks h;
    h.NewDevice = [&](std::shared_ptr<FrameQueue>, const AudioSelection&) -> Result<std::unique_ptr<Device>> {
      return Fail(deviceErr);
    };
    AudioHooks previous = SetAudioHooks(h);
    Config cfg;
    cfg.SelfKey = self_.Private;
    cfg.Conn = pair_.ConnA;
    auto e = Start(cfg);
    SetAudioHooks(previous);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Is(deviceErr));
    EXPECT_TRUE(pair_.ConnA->WriteToUDPAddrPort(testing::Bytes("x"), {pair_.B, kVoicePort}).error().Is(kErrConnClosed))
        << "the socket is closed after a device failure";
  }
}

}  // namespace
}  // namespace holvane::media
