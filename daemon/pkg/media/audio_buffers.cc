/*
 * Turns capture callbacks of any size into whole frames and feeds playback from a ring, with one
 * mutex guarding the partial frame, the ring and the closed flag. Captured samples go through
 * pending_ to out_; received frames go into ring_ and leave through OnPlayback. The drop counters
 * are atomic because their getters take no lock.
 */
#include "media/audio_buffers.h"

#include <vector>

namespace holvane::media {

StreamBuffers::StreamBuffers() : out_(std::make_shared<FrameQueue>(kCaptureQueueFrames)) {
  pending_.reserve(2 * kFrameSamples);
}

void StreamBuffers::OnCapture(const int16_t* samples, size_t n) {
  std::vector<Frame> ready;
  bool closed;
  {
    std::lock_guard lk(mu_);
    pending_.insert(pending_.end(), samples, samples + n);
    size_t used = 0;
    while (pending_.size() - used >= kFrameSamples) {
      ready.emplace_back(pending_.begin() + used, pending_.begin() + used + kFrameSamples);
      used += kFrameSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + used);
    closed = closed_;
  }
  if (closed) return;
  // Pushing happens after mu_ is released, so the queue's own work does not hold up OnPlayback or
  // Playback.
  for (auto& f : ready) {
    if (!out_->TryPush(std::move(f))) droppedCapture_++;
  }
}

void StreamBuffers::OnPlayback(int16_t* out, size_t n) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < n; i++) {
    if (queued_ == 0) {
      out[i] = 0;
      continue;
    }
    out[i] = ring_[head_];
    head_ = (head_ + 1) % kRing;
    queued_--;
  }
}

void StreamBuffers::Playback(std::span<const int16_t> frame) {
  if (frame.size() > kFrameSamples) frame = frame.first(kFrameSamples);
  std::lock_guard lk(mu_);
  if (queued_ >= kPlaybackMaxSamples) {
    droppedPlayback_++;
    return;
  }
  // At most 9599 samples wait here, so a full frame brings queued_ to 10559, below the ring's
  // 10560, and unplayed samples are not overwritten.
  size_t tail = (head_ + queued_) % kRing;
  for (int16_t s : frame) {
    ring_[tail] = s;
    tail = (tail + 1) % kRing;
  }
  queued_ += frame.size();
}

void StreamBuffers::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

size_t StreamBuffers::PendingCapture() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

size_t StreamBuffers::QueuedPlayback() const {
  std::lock_guard lk(mu_);
  return queued_;
}

}  // namespace holvane::media
