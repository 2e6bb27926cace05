#include "wireguard/replay.h"

#include <algorithm>

namespace holvane::wireguard {

// One writer: plain loads of its own stores are relaxed; what it publishes
// for Refused (the words, then the new top) is released.
bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter / kWordBits;
  uint64_t last = last_.load(std::memory_order_relaxed);
  if (counter > last) {
    // Words between the old and the new top are forgotten as the window slides.
    uint64_t current = last / kWordBits;
    uint64_t diff = std::min(index - current, kRingWords);
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kRingWords].store(0, std::memory_order_relaxed);
    last_.store(counter, std::memory_order_release);
  } else if (last - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kWordBits);
  std::atomic<uint64_t>& word = ring_[index % kRingWords];
  uint64_t seen = word.load(std::memory_order_relaxed);
  if (seen & bit) return false;
  word.store(seen | bit, std::memory_order_release);
  return true;
}

bool ReplayFilter::Refused(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return true;
  uint64_t last = last_.load(std::memory_order_acquire);
  if (counter > last) return false;
  if (last - counter > kWindowSize) return true;
  uint64_t bit = uint64_t{1} << (counter % kWordBits);
  return (ring_[(counter / kWordBits) % kRingWords].load(std::memory_order_acquire) & bit) != 0;
}

void ReplayFilter::Reset() {
  last_.store(0, std::memory_order_relaxed);
  for (auto& w : ring_) w.store(0, std::memory_order_relaxed);
}

}  // namespace holvane::wireguard
