// The decision, frame by frame, whether to transmit: mute, push-to-talk,
// voice activity with hangover, or open microphone, and the pre-roll that
// starts each transmission with the sound just before it.
//
// Not safe for concurrent use: the engine keeps it under its mutex.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "media/constants.h"

namespace holvane::media {

// "voice_activity", "push_to_talk" or "open_mic".
using InputMode = std::string;
inline constexpr std::string_view kModeVoiceActivity = "voice_activity";
inline constexpr std::string_view kModePushToTalk = "push_to_talk";
inline constexpr std::string_view kModeOpenMic = "open_mic";

class TransmitGate {
 public:
  // Values taken as given (the engine's start applies only defaults).
  TransmitGate(InputMode mode, double thresholdDBFS, Duration hangover);

  // One captured frame with its level and capture time: the frames to send
  // now, in order. A transmission starts with the pre-roll: up to 5 frames
  // kept since the last one, this frame last.
  std::vector<Frame> OnFrame(Frame frame, double levelDBFS, TimePoint now);

  // Muting ends a transmission and forgets the pre-roll; frames captured
  // while muted are never kept, so muted sound is never sent.
  void SetMute(bool muted);
  // Releasing the key ends a transmission at once in push-to-talk mode; in
  // the other modes the key is only recorded.
  void SetPushToTalk(bool pressed);
  // Unknown mode: "voice_activity"; threshold outside [-60, -20]: -45;
  // hangover outside [100 ms, 2 s]: 300 ms. Ends a transmission, empties
  // the pre-roll and the hangover; the key state stays.
  void SetInputMode(const InputMode& mode, double thresholdDBFS, Duration hangover);

  bool Muted() const { return muted_; }
  bool LocalSpeaking() const { return localSpeaking_; }
  bool Transmitting() const { return transmitting_; }
  const InputMode& Mode() const { return mode_; }
  double Threshold() const { return threshold_; }
  Duration Hangover() const { return hangover_; }
  size_t PreRollSize() const { return preRoll_.size(); }

 private:
  void endTransmission();

  InputMode mode_;
  double threshold_;
  Duration hangover_;
  std::optional<TimePoint> vadUntil_;
  bool muted_ = false;
  bool pttPressed_ = false;
  bool localSpeaking_ = false;
  bool transmitting_ = false;
  std::deque<Frame> preRoll_;
};

}  // namespace holvane::media
