// The hand-over between a sound card's audio threads and the engine,
// apart from any audio library so that its rules can be tested alone.
//
// Capture: samples arrive in callbacks of any size and leave as whole
// frames on a queue of 8; a frame that finds the queue full is dropped, so
// the audio thread never waits. Playback: whole frames are queued while
// fewer than 9600 samples (200 ms) wait, else dropped; the playback
// callback takes samples in order and plays zeros when none wait.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "media/device.h"

namespace holvane::media {

class StreamBuffers {
 public:
  StreamBuffers();

  // The capture queue (capacity kCaptureQueueFrames).
  std::shared_ptr<FrameQueue> Out() const { return out_; }

  // Audio thread: `n` captured samples.
  void OnCapture(const int16_t* samples, size_t n);
  // Audio thread: fills `n` samples of `out`.
  void OnPlayback(int16_t* out, size_t n);
  // Engine: queues one received frame (at most kFrameSamples samples).
  void Playback(std::span<const int16_t> frame);
  // After this, captured frames are no longer offered.
  void Close();

  size_t PendingCapture() const;
  size_t QueuedPlayback() const;
  // Frames dropped so far: captured ones that found the capture queue full,
  // and received ones that found 200 ms queued for playback.
  uint64_t DroppedCapture() const { return droppedCapture_; }
  uint64_t DroppedPlayback() const { return droppedPlayback_; }

 private:
  // Room for 9599 queued samples plus a whole frame.
  static constexpr size_t kRing = kPlaybackMaxSamples + kFrameSamples;

  const std::shared_ptr<FrameQueue> out_;
  mutable std::mutex mu_;
  Frame pending_;                      // captured samples short of a frame
  std::array<int16_t, kRing> ring_{};  // queued playback samples
  size_t head_ = 0;                    // the oldest queued sample
  size_t queued_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> droppedCapture_{0};
  std::atomic<uint64_t> droppedPlayback_{0};
};

}  // namespace holvane::media
