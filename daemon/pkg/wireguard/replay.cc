#include "wireguard/replay.h"

#include <algorithm>

namespace holvane::wireguard {

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter / kWordBits;
  if (counter > last_) {
    // Words between the old and the new top are forgotten as the window slides.
    uint64_t current = last_ / kWordBits;
    uint64_t diff = std::min(index - current, kRingWords);
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kRingWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kWordBits);
  uint64_t& word = ring_[index % kRingWords];
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace holvane::wireguard
