/*
 * Decides for each captured frame which frames to send, from the mute flag, the mode, the key and
 * the level. preRoll_ grows only while nothing is being sent, and the first sending frame flushes
 * it. Muting, a key release in push-to-talk and a mode change go through endTransmission, so the
 * next frame that sends counts as a new start.
 */
#include "media/vad.h"

namespace holvane::media {

namespace {

bool knownMode(std::string_view m) { return m == kModeVoiceActivity || m == kModePushToTalk || m == kModeOpenMic; }

}  // namespace

TransmitGate::TransmitGate(InputMode mode, double thresholdDBFS, Duration hangover)
    : mode_(std::move(mode)), threshold_(thresholdDBFS), hangover_(hangover) {}

void TransmitGate::endTransmission() {
  localSpeaking_ = false;
  transmitting_ = false;
}

std::vector<Frame> TransmitGate::OnFrame(Frame frame, double levelDBFS, TimePoint now) {
  if (muted_) {
    endTransmission();
    return {};
  }
  const bool active = levelDBFS >= threshold_;
  const bool wasTransmitting = transmitting_;
  if (!wasTransmitting) {
    // Kept before the decision: a transmission that starts now is sent from preRoll_ alone and
    // needs this frame as its last.
    preRoll_.push_back(frame);
    while (preRoll_.size() > kPreRollFrames) preRoll_.pop_front();
  }

  if (mode_ == kModePushToTalk) {
    transmitting_ = pttPressed_;
    localSpeaking_ = pttPressed_ && active;
  } else if (mode_ == kModeVoiceActivity) {
    transmitting_ = active || (vadUntil_ && now < *vadUntil_);
    localSpeaking_ = active;
    if (active) vadUntil_ = now + hangover_;
  } else {
    transmitting_ = true;
    localSpeaking_ = active;
  }

  std::vector<Frame> out;
  if (!transmitting_) return out;
  if (wasTransmitting) {
    out.push_back(std::move(frame));
    return out;
  }
  out.assign(std::make_move_iterator(preRoll_.begin()), std::make_move_iterator(preRoll_.end()));
  // The frames were moved out, so the emptied ones must go before the next start.
  preRoll_.clear();
  return out;
}

void TransmitGate::SetMute(bool muted) {
  muted_ = muted;
  if (muted) {
    endTransmission();
    preRoll_.clear();
  }
}

void TransmitGate::SetPushToTalk(bool pressed) {
  pttPressed_ = pressed;
  if (!pressed && mode_ == kModePushToTalk) endTransmission();
}

void TransmitGate::SetInputMode(const InputMode& mode, double thresholdDBFS, Duration hangover) {
  mode_ = knownMode(mode) ? mode : InputMode(kModeVoiceActivity);
  // NaN fails both comparisons and so gets the default too; the bounds themselves are accepted.
  threshold_ =
      thresholdDBFS >= kMinVADThreshold && thresholdDBFS <= kMaxVADThreshold ? thresholdDBFS : kDefaultVADThreshold;
  hangover_ = hangover >= kMinVADHangover && hangover <= kMaxVADHangover ? hangover : kDefaultVADHangover;
  // A hangover left running could let quiet frames through after the change.
  vadUntil_.reset();
  endTransmission();
  preRoll_.clear();
}

}  // namespace holvane::media
