#include "media/vad.h"

#include <gtest/gtest.h>

#include "media/level.h"

namespace holvane::media {
namespace {

using namespace std::chrono_literals;

constexpr double kLoud = -10;
constexpr double kQuiet = -90;

// A frame tagged with its number, so the test can see which frames go out.
Frame tagged(int n) { return Frame(kFrameSamples, static_cast<int16_t>(n)); }

// Feeds frames 1, 2, ... at 20 ms steps with the given levels (L loud,
// . quiet) and returns, per frame, the tags of the frames sent.
struct Feeder {
  TransmitGate& gate;
  TimePoint t{};
  int next = 1;

  std::vector<std::vector<int>> feed(std::string_view levels) {
    std::vector<std::vector<int>> out;
    for (char c : levels) {
      std::vector<int> tags;
      for (const auto& f : gate.OnFrame(tagged(next), c == 'L' ? kLoud : kQuiet, t)) tags.push_back(f[0]);
      out.push_back(tags);
      next++;
      t += 20ms;
    }
    return out;
  }
};

using Sent = std::vector<std::vector<int>>;

TEST(TransmitGate, VoiceActivityPreRollAndHangover) {
  TransmitGate gate(InputMode(kModeVoiceActivity), -45, 100ms);
  Feeder run{gate};
  // Four quiet frames, then a loud one: the pre-roll of 1-5 goes out at once.
  EXPECT_EQ(run.feed("...."), (Sent{{}, {}, {}, {}}));
  EXPECT_EQ(run.feed("L"), (Sent{{1, 2, 3, 4, 5}}));
  EXPECT_TRUE(gate.LocalSpeaking());
  // Hangover 100 ms after frame 5 (t=80ms): frames at 100, 120, 140, 160 ms
  // are sent; the one at 180 ms (= 80 + 100) is neither sent nor kept.
  EXPECT_EQ(run.feed("....."), (Sent{{6}, {7}, {8}, {9}, {}}));
  EXPECT_FALSE(gate.Transmitting());
  EXPECT_EQ(gate.PreRollSize(), 0u);
  // A transmission that starts on the next frame sends that frame alone.
  EXPECT_EQ(run.feed("L"), (Sent{{11}}));
  // Only the last five frames are kept.
  TransmitGate g2(InputMode(kModeVoiceActivity), -45, 100ms);
  Feeder r2{g2};
  r2.feed(".......");
  EXPECT_EQ(r2.feed("L"), (Sent{{4, 5, 6, 7, 8}}));
}

TEST(TransmitGate, ThresholdBoundary) {
  struct Case {
    double level;
    bool active;
  };
  for (const auto& c : {Case{-45, true}, Case{-45.01, false}, Case{-44.99, true}, Case{-120, false}}) {
    TransmitGate gate(InputMode(kModeVoiceActivity), -45, 300ms);
    EXPECT_EQ(gate.OnFrame(tagged(1), c.level, TimePoint{}).size(), c.active ? 1u : 0u) << c.level;
    EXPECT_EQ(gate.LocalSpeaking(), c.active) << c.level;
  }
  EXPECT_LT(PcmDBFS(Frame(kFrameSamples, 0)), -45) << "a frame of zeros is never active";
}

TEST(TransmitGate, OpenMicSendsEveryFrame) {
  TransmitGate gate(InputMode(kModeOpenMic), -45, 300ms);
  Feeder run{gate};
  EXPECT_EQ(run.feed(".L."), (Sent{{1}, {2}, {3}}));
  EXPECT_FALSE(gate.LocalSpeaking());
  gate.SetPushToTalk(true);  // recorded only
  EXPECT_EQ(run.feed(".."), (Sent{{4}, {5}}));
  gate.SetPushToTalk(false);
  EXPECT_TRUE(gate.Transmitting());
  EXPECT_EQ(run.feed("."), (Sent{{6}}));
}

TEST(TransmitGate, PushToTalk) {
  TransmitGate gate(InputMode(kModePushToTalk), -45, 300ms);
  Feeder run{gate};
  EXPECT_EQ(run.feed("LL."), (Sent{{}, {}, {}}));
  EXPECT_FALSE(gate.LocalSpeaking());
  gate.SetPushToTalk(true);
  EXPECT_EQ(run.feed("."), (Sent{{1, 2, 3, 4}}));
  EXPECT_TRUE(gate.Transmitting());
  EXPECT_FALSE(gate.LocalSpeaking()) << "pressed but quiet";
  EXPECT_EQ(run.feed("L"), (Sent{{5}}));
  EXPECT_TRUE(gate.LocalSpeaking());
  gate.SetPushToTalk(false);
  EXPECT_FALSE(gate.Transmitting()) << "releasing ends the transmission at once";
  EXPECT_FALSE(gate.LocalSpeaking());
  EXPECT_EQ(run.feed("L"), (Sent{{}}));
}

// Muted sound never leaves: frames captured under mute are not kept, and
// the first frame after unmuting starts the transmission alone.
TEST(TransmitGate, MuteKeepsNothingForLater) {
  struct Case {
    std::string_view mode;
    bool pressKey;
  };
  for (const auto& c : {Case{kModeOpenMic, false}, Case{kModeVoiceActivity, false}, Case{kModePushToTalk, true}}) {
    TransmitGate gate{InputMode(c.mode), -45, 300ms};
    Feeder run{gate};
    if (c.pressKey) gate.SetPushToTalk(true);
    // Frames before muting wait in the pre-roll in voice-activity mode.
    run.feed("...");
    gate.SetMute(true);
    EXPECT_TRUE(gate.Muted());
    EXPECT_FALSE(gate.Transmitting());
    EXPECT_EQ(run.feed("LLLL"), (Sent{{}, {}, {}, {}})) << c.mode;
    EXPECT_FALSE(gate.LocalSpeaking()) << c.mode;
    EXPECT_EQ(gate.PreRollSize(), 0u) << c.mode;
    gate.SetMute(false);
    EXPECT_EQ(run.feed("L"), (Sent{{8}})) << c.mode;
  }
}

TEST(TransmitGate, SetInputModeClamps) {
  struct Case {
    std::string mode;
    double threshold;
    Duration hangover;
    std::string wantMode;
    double wantThreshold;
    Duration wantHangover;
  };
  const Case cases[] = {
      {"loud", -30, 50ms, "voice_activity", -30, 300ms},
      {"open_mic", -60, 100ms, "open_mic", -60, 100ms},
      {"push_to_talk", -20, 2s, "push_to_talk", -20, 2s},
      {"voice_activity", -60.5, 99ms, "voice_activity", -45, 300ms},
      {"voice_activity", -19.5, 2001ms, "voice_activity", -45, 300ms},
      {"voice_activity", -100, -1s, "voice_activity", -45, 300ms},
      {"", -45, 300ms, "voice_activity", -45, 300ms},
  };
  for (const auto& c : cases) {
    TransmitGate gate(InputMode(kModeOpenMic), -100, 0ms);
    gate.SetInputMode(c.mode, c.threshold, c.hangover);
    EXPECT_EQ(gate.Mode(), c.wantMode) << c.mode;
    EXPECT_EQ(gate.Threshold(), c.wantThreshold) << c.threshold;
    EXPECT_EQ(gate.Hangover(), c.wantHangover) << c.hangover.count();
  }
}

TEST(TransmitGate, SetInputModeEndsTransmissionAndKeepsTheKey) {
  TransmitGate gate(InputMode(kModeVoiceActivity), -45, 300ms);
  Feeder run{gate};
  gate.SetPushToTalk(true);
  run.feed("..L");
  ASSERT_TRUE(gate.Transmitting());
  gate.SetInputMode("push_to_talk", -45, 300ms);
  EXPECT_FALSE(gate.Transmitting());
  EXPECT_EQ(gate.PreRollSize(), 0u);
  EXPECT_EQ(run.feed("."), (Sent{{4}})) << "the key is still held";
}

}  // namespace
}  // namespace holvane::media
